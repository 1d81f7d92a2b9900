// Version resources on Linux: read from the module file itself, a PE file's
// resource section or the version section of an ELF file.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/version_bytes.h"
#include "platform/linux/version_resource.h"
#include "platform/platform.h"

namespace tkraid::platform {

namespace version {

bool ReadBytes(const FileBytes &file, uint64_t offset, size_t length, std::vector<uint8_t> *out) {
    if (!InRange(offset, length, file.size)) {
        return false;
    }
    out->resize(length);
    if (file.memory != nullptr) {
        std::memcpy(out->data(), file.memory + offset, length);
        return true;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(file.fd, out->data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false; // an error, or the file shrank under us
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace version

namespace {

// The file's version tree, read from it by the parts that lead to it: the
// size of the file does not matter, and only the tree and the headers on the
// way are held in memory. Opened without blocking, so that a FIFO given as
// the file name cannot hang the caller; only a regular file is read.
bool ReadVersionTree(const char *fileName, std::vector<uint8_t> *tree) {
    if (fileName == nullptr || fileName[0] == '\0') {
        return false;
    }
    const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    version::FileBytes const file{nullptr, fd, ok ? static_cast<uint64_t>(info.st_size) : 0};
    uint64_t offset = 0;
    size_t length = 0;
    ok = ok && version::LocateVersionResource(file, &offset, &length) &&
         version::ReadBytes(file, offset, length, tree);
    ::close(fd);
    return ok;
}

} // namespace

uint32_t GetFileVersionInfoSize(const char *fileName) {
    std::vector<uint8_t> tree;
    if (!ReadVersionTree(fileName, &tree)) {
        return 0;
    }
    return static_cast<uint32_t>(version::VersionBlockSize(tree.size()));
}

bool GetFileVersionInfo(const char *fileName, uint32_t size, void *block) {
    std::vector<uint8_t> tree;
    if (block == nullptr || !ReadVersionTree(fileName, &tree) ||
        size < version::VersionBlockSize(tree.size())) {
        return false;
    }
    version::FillVersionBlock(tree.data(), tree.size(), static_cast<uint8_t *>(block));
    return true;
}

bool QueryVersionValue(const void *block, const char *subBlock, void **value, uint32_t *length) {
    return version::FindVersionValue(static_cast<const uint8_t *>(block), subBlock, value, length);
}

// The file that holds the library's version block: the shared object, or the
// program itself when the library is linked into it.
bool GetLibraryModulePath(char *buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return false;
    }
    Dl_info info{};
    link_map *module = nullptr;
    if (dladdr1(version::LibraryVersionBlock(), &info, reinterpret_cast<void **>(&module),
                RTLD_DL_LINKMAP) == 0 ||
        module == nullptr || info.dli_fname == nullptr) {
        return false;
    }
    if (module->l_name == nullptr || module->l_name[0] == '\0') {
        // The program: its name as started may be relative, its file is not.
        const ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
        if (n <= 0 || static_cast<size_t>(n) >= size - 1) {
            return false;
        }
        buffer[n] = '\0';
        return true;
    }
    const size_t length = std::strlen(module->l_name);
    if (length >= size) {
        return false;
    }
    std::memcpy(buffer, module->l_name, length + 1);
    return true;
}

} // namespace tkraid::platform
