// A temporary emulated machine for tests: a directory with machine.toml,
// registry.reg and sparse disk images, named by TKRAID_MACHINE while the
// fixture lives and removed afterwards.
//
//   tkraid::testing::MachineFixture machine(3);           // three disks of 4096 sectors
//   tkraid::testing::MachineFixture other({tkraid::testing::FixtureDisk{8192, 1}});
//   machine.MakeSystemDisk(0, 0x12345678);     // MBR signature + \DosDevices\C:
//   auto port = tkemu::OpenPort(machine.Dir(), 0);
//
// Disk d of the single controller (port 0) is DiskId d. Change `machine()`
// and call Save() to plug, unplug or fail disks.
#pragma once

#include "machine.h"
#include "port.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tkraid::testing {

struct FixtureDisk {
    uint64_t sectors = 4096;
    uint8_t channel = 0;
    uint8_t deviceType = 1;
    bool present = true;
    std::string model;  // default "TEST DISK <d>"
    std::string serial; // default "SN<d>"
};

class MachineFixture {
public:
    explicit MachineFixture(const std::vector<FixtureDisk> &disks, uint32_t status = 0);
    // `count` disks of `sectors` sectors each, channels 0..3 in turn.
    explicit MachineFixture(int count, uint64_t sectors = 4096);
    ~MachineFixture();
    MachineFixture(const MachineFixture &) = delete;
    MachineFixture &operator=(const MachineFixture &) = delete;

    const std::string &Dir() const { return dir_; }
    std::string ImagePath(int disk) const;
    tkemu::Machine &Machine() { return machine_; }
    void Save(); // writes machine.toml

    // Raw sector access to an image (no controller involved).
    void WriteSector(int disk, uint64_t sector, const void *data512);
    std::vector<uint8_t> ReadSector(int disk, uint64_t sector) const;
    uint64_t LastSector(int disk) const;
    // Writes `bytes` (at most 512) at the start of the disk's last sector.
    void WriteMetadataBytes(int disk, const void *bytes, size_t length);

    // Puts `signature` at byte 440 of sector 0 of the disk and the matching
    // 12-byte \DosDevices\C: value in the registry; sets windows_directory.
    void MakeSystemDisk(int disk, uint32_t signature);
    void SetRegistryDword(const std::string &key, const std::string &name, uint32_t value);

    std::unique_ptr<tkemu::Port> Open(int port = 0) const;

private:
    std::string dir_;
    std::string previous_;
    bool hadPrevious_ = false;
    tkemu::Machine machine_;
};

} // namespace tkraid::testing
