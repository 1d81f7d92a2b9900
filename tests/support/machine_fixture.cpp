#include "machine_fixture.h"

#include "registry.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace tkraid::testing {

namespace fs = std::filesystem;

static void MakeImage(const std::string &path, uint64_t sectors) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(sectors * 512)) != 0) {
        throw std::runtime_error("cannot make image " + path);
    }
    ::close(fd);
}

MachineFixture::MachineFixture(const std::vector<FixtureDisk> &disks, uint32_t status) {
    char pattern[] = "/tmp/tkraid-machine-XXXXXX";
    if (!::mkdtemp(pattern)) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    fs::create_directory(dir_ + "/disks");
    machine_.dir = dir_;
    tkemu::ControllerConfig controller;
    controller.port = 0;
    controller.status = status;
    for (size_t d = 0; d < disks.size(); ++d) {
        tkemu::DiskConfig disk;
        disk.image = "disks/disk" + std::to_string(d) + ".img";
        disk.imagePath = dir_ + "/" + disk.image;
        disk.channel = disks[d].channel;
        disk.deviceType = disks[d].deviceType;
        disk.present = disks[d].present;
        disk.model = disks[d].model.empty() ? "TEST DISK " + std::to_string(d) : disks[d].model;
        disk.serial = disks[d].serial.empty() ? "SN" + std::to_string(d) : disks[d].serial;
        MakeImage(disk.imagePath, disks[d].sectors);
        controller.disks.push_back(disk);
    }
    machine_.controllers.push_back(controller);
    Save();
    if (const char *old = std::getenv("TKRAID_MACHINE")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    ::setenv("TKRAID_MACHINE", dir_.c_str(), 1);
}

static std::vector<FixtureDisk> SameDisks(int count, uint64_t sectors) {
    std::vector<FixtureDisk> disks(static_cast<size_t>(count));
    for (int d = 0; d < count; ++d) {
        disks[static_cast<size_t>(d)].sectors = sectors;
        disks[static_cast<size_t>(d)].channel = static_cast<uint8_t>(d % 4);
    }
    return disks;
}

MachineFixture::MachineFixture(int count, uint64_t sectors)
    : MachineFixture(SameDisks(count, sectors)) {}

MachineFixture::~MachineFixture() {
    if (hadPrevious_) {
        ::setenv("TKRAID_MACHINE", previous_.c_str(), 1);
    } else {
        ::unsetenv("TKRAID_MACHINE");
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void MachineFixture::Save() {
    std::string error;
    // The cache keys on mtime; a rewrite within the same tick must still show.
    ::usleep(2000);
    if (!tkemu::SaveMachine(machine_, &error)) {
        throw std::runtime_error(error);
    }
}

std::string MachineFixture::ImagePath(int disk) const {
    return machine_.controllers[0].disks.at(static_cast<size_t>(disk)).imagePath;
}

uint64_t MachineFixture::LastSector(int disk) const {
    return fs::file_size(ImagePath(disk)) / 512 - 1;
}

void MachineFixture::WriteSector(int disk, uint64_t sector, const void *data512) {
    int fd = ::open(ImagePath(disk).c_str(), O_WRONLY);
    bool ok = fd >= 0 && ::pwrite(fd, data512, 512, static_cast<off_t>(sector * 512)) == 512;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        throw std::runtime_error("cannot write sector");
    }
}

std::vector<uint8_t> MachineFixture::ReadSector(int disk, uint64_t sector) const {
    std::vector<uint8_t> data(512);
    int fd = ::open(ImagePath(disk).c_str(), O_RDONLY);
    bool ok = fd >= 0 && ::pread(fd, data.data(), 512, static_cast<off_t>(sector * 512)) == 512;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        throw std::runtime_error("cannot read sector");
    }
    return data;
}

void MachineFixture::WriteMetadataBytes(int disk, const void *bytes, size_t length) {
    uint8_t sector[512] = {};
    std::memcpy(sector, bytes, length > 512 ? 512 : length);
    WriteSector(disk, LastSector(disk), sector);
}

void MachineFixture::MakeSystemDisk(int disk, uint32_t signature) {
    std::vector<uint8_t> sector = ReadSector(disk, 0);
    for (int i = 0; i < 4; ++i) {
        sector[440 + i] = static_cast<uint8_t>(signature >> (8 * i));
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    WriteSector(disk, 0, sector.data());
    tkemu::Registry registry;
    std::string error;
    tkemu::LoadRegistry(dir_, &registry, &error);
    tkemu::RegistryValue value;
    value.type = 3;
    value.data.assign(12, 0);
    for (int i = 0; i < 4; ++i) {
        value.data[i] = static_cast<uint8_t>(signature >> (8 * i));
    }
    value.data[5] = 0x7E; // partition offset 32256 bytes, a typical first partition
    registry.Set("SYSTEM\\MountedDevices", "\\DosDevices\\C:", value);
    tkemu::SaveRegistry(dir_, registry, &error);
    machine_.windowsDirectory = "C:\\WINDOWS";
    Save();
}

void MachineFixture::SetRegistryDword(const std::string &key, const std::string &name,
                                      uint32_t number) {
    tkemu::Registry registry;
    std::string error;
    tkemu::LoadRegistry(dir_, &registry, &error);
    tkemu::RegistryValue value;
    value.type = 4;
    for (int i = 0; i < 4; ++i) {
        value.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
    }
    registry.Set(key, name, value);
    tkemu::SaveRegistry(dir_, registry, &error);
}

std::unique_ptr<tkemu::Port> MachineFixture::Open(int port) const {
    return tkemu::OpenPort(dir_, port);
}

} // namespace tkraid::testing
