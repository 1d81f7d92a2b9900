#include "image.h"

#include "full_io.h"
#include "mapping_guard.h"
#include "member_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tkemu {

namespace {

thread_local std::string lastFailure;

} // namespace

std::string TakeImageFailure() {
    return std::exchange(lastFailure, std::string());
}

bool DiskImage::Failed(const char *what) const {
    // A call that moved nothing sets no errno: the file ended there.
    lastFailure = "disk image " + name_ + ": " + what + ": " +
                  (errno != 0 ? std::strerror(errno) : "the file ends before the sector");
    return false;
}

std::unique_ptr<DiskImage> DiskImage::Open(const DiskConfig &config, std::string *error) {
    auto fail = [&](const std::string &what) {
        if (error) {
            *error = "disk image " + config.image + ": " + what;
        }
        return nullptr;
    };
    int fd = ::open(config.imagePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return fail(std::strerror(errno));
    }
    auto image = std::unique_ptr<DiskImage>(new DiskImage);
    image->name_ = config.image;
    image->fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("not a regular file");
    }
    if (st.st_size <= 0 || st.st_size % kSector != 0) {
        return fail("size " + std::to_string(st.st_size) +
                    " bytes is not a non-zero multiple of 512");
    }
    image->sectors_ = static_cast<uint64_t>(st.st_size) / kSector;
    long page = ::sysconf(_SC_PAGESIZE);
    off_t lastOffset = st.st_size - kSector;
    off_t mapOffset = lastOffset - lastOffset % page;
    image->mapLength_ = static_cast<size_t>(st.st_size - mapOffset);
    // Room for the metadata page now, so that its first store cannot find the
    // file system full; where the file system cannot, the mapping's guard
    // turns that into a failed command.
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, mapOffset, static_cast<off_t>(image->mapLength_));
    void *map =
        ::mmap(nullptr, image->mapLength_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, mapOffset);
    if (map == MAP_FAILED) {
        return fail(std::strerror(errno));
    }
    image->map_ = map;
    image->guard_ = GuardMapping(map, image->mapLength_);
    image->last_ = static_cast<uint8_t *>(map) + (lastOffset - mapOffset);
    return image;
}

DiskImage::~DiskImage() {
    UnguardMapping(guard_);
    if (map_) {
        ::munmap(map_, mapLength_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

static bool InRange(uint64_t sector, uint32_t count, uint64_t sectors) {
    return count > 0 && sector < sectors && count <= sectors - sector;
}

bool DiskImage::Lost() const {
    return MappingLost(guard_);
}

bool DiskImage::Read(uint64_t sector, uint32_t count, uint8_t *data) const {
    if (!InRange(sector, count, sectors_)) {
        return false;
    }
    const size_t want = static_cast<size_t>(count) * kSector;
    errno = 0;
    return MoveAll(want,
                   [&](size_t done) {
                       return ::pread(fd_, data + done, want - done,
                                      static_cast<off_t>(sector * kSector + done));
                   }) ||
           Failed("reading");
}

bool DiskImage::Write(uint64_t sector, uint32_t count, const uint8_t *data) {
    if (!InRange(sector, count, sectors_)) {
        return false;
    }
    const size_t want = static_cast<size_t>(count) * kSector;
    errno = 0;
    return MoveAll(want,
                   [&](size_t done) {
                       return ::pwrite(fd_, data + done, want - done,
                                       static_cast<off_t>(sector * kSector + done));
                   }) ||
           Failed("writing");
}

bool DiskImage::Sync() {
    const bool metadata = ::msync(map_, mapLength_, MS_SYNC) == 0;
    return ::fdatasync(fd_) == 0 && metadata;
}

// Between two images the kernel copies, without a trip through user memory.
// False when it cannot (file system or kernel without it, an I/O error).
static bool KernelCopy(int from, uint64_t fromByte, int to, uint64_t toByte, size_t length) {
    auto in = static_cast<off_t>(fromByte), out = static_cast<off_t>(toByte);
    return MoveAll(length, [&](size_t done) {
        return ::copy_file_range(from, &in, to, &out, length - done, 0);
    });
}

bool DiskImage::Copy(uint64_t fromSector, DiskImage &to, uint64_t toSector, uint32_t count) {
    if (!InRange(fromSector, count, sectors_) || !InRange(toSector, count, to.sectors_)) {
        return false;
    }
    const size_t length = static_cast<size_t>(count) * kSector;
    if (&to != this && KernelCopy(fd_, fromSector * kSector, to.fd_, toSector * kSector, length)) {
        return true;
    }
    // Overlapping ranges on one disk are copied through a buffer so that the
    // result is that of reading everything first. A kernel copy cut short is
    // simply done again whole.
    std::vector<uint8_t> buffer(length);
    return Read(fromSector, count, buffer.data()) && to.Write(toSector, count, buffer.data());
}

} // namespace tkemu
