/*
 * Creates a machine directory with its configuration, registry and disk images, and points
 * TKRAID_MACHINE at it until the destructor restores the earlier value. The other constructors
 * delegate, directly or in turn, to the default one, which remembers that value before Activate
 * replaces it. machine_ is the configuration in memory, and changes to it reach the directory
 * through Save. Sector reads and writes go straight to the image files. The environment is shared
 * by the whole process, so overlapping fixtures must be destroyed in reverse order of creation.
 */
#include "support/machine_fixture.h"

#include "full_io.h"
#include "registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace tkraid::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kEmptyRegistry[] = "Windows Registry Editor Version 5.00\r\n";

// Growing an empty file with ftruncate makes it read as zeros without writing them: 4096 sectors
// give 2097152 bytes. The descriptor is closed before the throw, so a failure does not leak it.
void MakeImage(const std::string &path, uint64_t sectors) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(sectors * 512)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!sized) {
        throw std::runtime_error("cannot make image " + path);
    }
}

// Opens the image, runs the whole transfer through tkemu::MoveAll, closes it.
template <typename Step>
bool OnImage(const std::string &path, int flags, size_t length, Step step) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        return false;
    }
    const bool moved = tkemu::MoveAll(length, [&](size_t done) { return step(fd, done); });
    ::close(fd);
    return moved;
}

} // namespace

MachineFixture::MachineFixture() {
    machine_.dir = Dir();
    // The text is copied before Activate runs, since setenv may invalidate the pointer from
    // getenv. hadPrevious_ tells an unset variable from an empty one, which the destructor
    // restores differently.
    if (const char *named = std::getenv("TKRAID_MACHINE")) {
        previous_ = named;
        hadPrevious_ = true;
    }
    Activate();
}

// Because this delegates, the object counts as constructed once the default constructor is done.
// If a later step here throws, the destructor still runs and restores the environment.
MachineFixture::MachineFixture(const std::vector<FixtureDisk> &disks, uint32_t status)
    : MachineFixture() {
    fs::create_directory(Inside("disks"));
    tkemu::ControllerConfig controller;
    controller.port = 0;
    controller.status = status;
    for (size_t d = 0; d < disks.size(); ++d) {
        tkemu::DiskConfig disk;
        disk.image = "disks/d" + std::to_string(d) + ".img";
        // `image` is relative to the machine directory and `imagePath` is the full path used to
        // open the file. The copying constructor relies on this split to move images to a new
        // directory.
        disk.imagePath = Dir() + "/" + disk.image;
        disk.channel = disks[d].channel;
        disk.deviceType = disks[d].deviceType;
        disk.present = disks[d].present;
        disk.model = disks[d].model.empty() ? "TEST DISK " + std::to_string(d) : disks[d].model;
        disk.serial = disks[d].serial.empty() ? "SN" + std::to_string(d) : disks[d].serial;
        MakeImage(disk.imagePath, disks[d].sectors);
        controller.disks.push_back(disk);
    }
    machine_.controllers.push_back(controller);
    WriteFile("registry.reg", kEmptyRegistry);
    Save();
}

MachineFixture::MachineFixture(int count, uint64_t sectors)
    : MachineFixture(Disks(count, sectors)) {}

MachineFixture::MachineFixture(CopyOf copy) : MachineFixture() {
    const std::string &from = copy.other.Dir();
    fs::copy(from, Dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The copied configuration still holds the other fixture's paths, so the directory and each
    // imagePath are replaced; otherwise Write on the copy would change the original's images.
    // Changes the other fixture has not saved are copied in memory only, not in the files.
    machine_ = copy.other.machine_;
    machine_.dir = Dir();
    for (auto &controller : machine_.controllers) {
        for (auto &disk : controller.disks) {
            disk.imagePath = Dir() + "/" + disk.image;
        }
    }
}

MachineFixture::~MachineFixture() {
    if (hadPrevious_) {
        ::setenv("TKRAID_MACHINE", previous_.c_str(), 1);
    } else {
        ::unsetenv("TKRAID_MACHINE");
    }
}

std::vector<FixtureDisk> MachineFixture::Disks(int count, uint64_t sectors, int channels) {
    std::vector<FixtureDisk> disks(static_cast<size_t>(count));
    for (int d = 0; d < count; ++d) {
        disks[static_cast<size_t>(d)].sectors = sectors;
        // Five disks on four channels get 0, 1, 2, 3, 0. `channels` must not be 0.
        disks[static_cast<size_t>(d)].channel = static_cast<uint8_t>(d % channels);
    }
    return disks;
}

void MachineFixture::Activate() const {
    ::setenv("TKRAID_MACHINE", Dir().c_str(), 1);
}

std::string MachineFixture::Inside(const std::string &name) const {
    return dir_.Inside(name);
}

void MachineFixture::Save() {
    std::string error;
    // The cache keys on mtime; a rewrite within the same tick must still show.
    ::usleep(2000);
    if (!tkemu::SaveMachine(machine_, &error)) {
        throw std::runtime_error(error);
    }
}

void MachineFixture::SetPresent(int disk, bool present) {
    // Only the first controller is reached, so a machine from the default constructor needs one
    // added through Machine() first. A disk number out of range makes at() throw.
    machine_.controllers[0].disks.at(static_cast<size_t>(disk)).present = present;
    Save();
}

void MachineFixture::SetFailed(int disk, bool failed) {
    machine_.controllers[0].disks.at(static_cast<size_t>(disk)).failed = failed;
    Save();
}

void MachineFixture::WriteFile(const std::string &name, const std::string &text) const {
    std::ofstream out(Inside(name), std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the test brings out errors in buffered data, which the stream's destructor
    // would swallow.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + Inside(name));
    }
}

// This replaces the whole registry file, so anything set earlier by MakeSystemDisk or
// SetRegistryDword is lost. Call it before them.
void MachineFixture::SetPrivateSettings(const std::string &values) const {
    WriteFile("registry.reg",
              std::string(kEmptyRegistry) + "\r\n" +
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private]\r\n" +
                  values);
}

std::string MachineFixture::ImagePath(int disk) const {
    return machine_.controllers[0].disks.at(static_cast<size_t>(disk)).imagePath;
}

uint64_t MachineFixture::LastSector(int disk) const {
    // Taken from the real file size: 2097152 bytes give 4095. The image must hold at least one
    // sector, as 0 - 1 would wrap.
    return fs::file_size(ImagePath(disk)) / 512 - 1;
}

std::vector<uint8_t> MachineFixture::Read(int disk, uint64_t sector, uint64_t count) const {
    std::vector<uint8_t> bytes(count * 512);
    // `done` counts the bytes already moved, so a short transfer resumes at the same point in
    // buffer and file. For sector 3, count 2 and done 200, the next read asks for 824 bytes at
    // offset 1736.
    const auto read = [&](int fd, size_t done) {
        return ::pread(fd, bytes.data() + done, bytes.size() - done,
                       static_cast<off_t>(sector * 512 + done));
    };
    if (!OnImage(ImagePath(disk), O_RDONLY, bytes.size(), read)) {
        throw std::runtime_error("cannot read " + ImagePath(disk));
    }
    return bytes;
}

// Writing past the end extends the image, which moves LastSector and with it the place where
// WriteMetadataBytes puts its data.
void MachineFixture::Write(int disk, uint64_t sector, const std::vector<uint8_t> &bytes) const {
    const auto write = [&](int fd, size_t done) {
        return ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(sector * 512 + done));
    };
    if (!OnImage(ImagePath(disk), O_WRONLY, bytes.size(), write)) {
        throw std::runtime_error("cannot write " + ImagePath(disk));
    }
}

// `data512` must point to 512 readable bytes, whatever the real length of the data.
void MachineFixture::WriteSector(int disk, uint64_t sector, const void *data512) {
    const auto *bytes = static_cast<const uint8_t *>(data512);
    Write(disk, sector, std::vector<uint8_t>(bytes, bytes + 512));
}

std::vector<uint8_t> MachineFixture::ReadSector(int disk, uint64_t sector) const {
    return Read(disk, sector, 1);
}

std::vector<uint8_t> MachineFixture::Fill(int disk, uint64_t sectors, unsigned seed) const {
    std::vector<uint8_t> bytes(sectors * 512);
    // The output of mt19937 is fixed by the C++ standard, so a seed gives the same numbers with
    // each library. Filling starts at sector 0 and overwrites the signature from MakeSystemDisk,
    // so fill first.
    std::mt19937 random(seed);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const auto value = static_cast<uint32_t>(random());
        std::memcpy(&bytes[i], &value, 4);
    }
    Write(disk, 0, bytes);
    return bytes;
}

std::vector<std::vector<uint8_t>> MachineFixture::Snapshot() const {
    std::vector<std::vector<uint8_t>> images;
    for (size_t d = 0; d < machine_.controllers[0].disks.size(); ++d) {
        const int disk = static_cast<int>(d);
        images.push_back(Read(disk, 0, LastSector(disk) + 1));
    }
    return images;
}

void MachineFixture::WriteMetadataBytes(int disk, const void *bytes, size_t length) {
    // The rest of the sector is written as zeros, so nothing of its earlier content remains; input
    // beyond 512 bytes is cut off.
    uint8_t sector[512] = {};
    std::memcpy(sector, bytes, length > 512 ? 512 : length);
    WriteSector(disk, LastSector(disk), sector);
}

void MachineFixture::MakeSystemDisk(int disk, uint32_t signature) {
    // The sector is read first so that only the signature and the two end marker bytes change. The
    // signature is stored low byte first: 0x12345678 becomes 78 56 34 12.
    std::vector<uint8_t> sector = ReadSector(disk, 0);
    for (int i = 0; i < 4; ++i) {
        sector[440 + i] = static_cast<uint8_t>(signature >> (8 * i));
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    WriteSector(disk, 0, sector.data());
    tkemu::Registry registry;
    std::string error;
    tkemu::LoadRegistry(Dir(), &registry, &error);
    tkemu::RegistryValue value;
    value.type = 3;
    // Bytes 0 to 3 take the signature and must match the disk's; the partition offset fills the
    // other eight, low byte first, so 0x7E in its second byte counts 0x7E * 256.
    value.data.assign(12, 0);
    for (int i = 0; i < 4; ++i) {
        value.data[i] = static_cast<uint8_t>(signature >> (8 * i));
    }
    value.data[5] = 0x7E; // partition offset 32256 bytes, a typical first partition
    registry.Set("SYSTEM\\MountedDevices", "\\DosDevices\\C:", value);
    tkemu::SaveRegistry(Dir(), registry, &error);
    machine_.windowsDirectory = "C:\\WINDOWS";
    Save();
}

void MachineFixture::SetRegistryDword(const std::string &key, const std::string &name,
                                      uint32_t number) {
    tkemu::Registry registry;
    std::string error;
    // The existing registry is loaded first because saving writes it as a whole, and the other
    // values have to be carried over.
    tkemu::LoadRegistry(Dir(), &registry, &error);
    tkemu::RegistryValue value;
    value.type = 4;
    for (int i = 0; i < 4; ++i) {
        value.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
    }
    registry.Set(key, name, value);
    tkemu::SaveRegistry(Dir(), registry, &error);
}

std::unique_ptr<tkemu::Port> MachineFixture::Open(int port) const {
    return tkemu::OpenPort(Dir(), port);
}

} // namespace tkraid::testing
