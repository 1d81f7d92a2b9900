// A temporary emulated machine for tests: a directory of its own with
// machine.toml, registry.reg and sparse disk images, named by TKRAID_MACHINE
// while the fixture lives (what was named before is named again afterwards)
// and removed with it.
//
//   tkraid::testing::MachineFixture machine(3);  // three disks of 4096 sectors
//   tkraid::testing::MachineFixture other({tkraid::testing::FixtureDisk{8192, 1}});
//   tkraid::testing::MachineFixture settings;    // no files: the test writes its own
//   machine.MakeSystemDisk(0, 0x12345678);       // MBR signature + \DosDevices\C:
//   auto port = machine.Open();
//
// Disk d of the single controller (port 0) is DiskId d. Change `Machine()`
// and call Save() to plug, unplug or fail disks, or use SetPresent/SetFailed.
// No gtest assertions: the crash child uses it too; failures throw.
#pragma once

#include "machine.h"
#include "port.h"
#include "support/temp_dir.h"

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
    // A machine directory without any file, for tests of the settings files.
    MachineFixture();
    // One controller on port 0 with these disks and an empty registry.
    explicit MachineFixture(const std::vector<FixtureDisk> &disks, uint32_t status = 0);
    // `count` disks of `sectors` sectors each, on channels 0..3 in turn.
    explicit MachineFixture(int count, uint64_t sectors = 4096);
    // A copy of every file of `other` in a new directory.
    struct CopyOf {
        const MachineFixture &other;
    };
    explicit MachineFixture(CopyOf copy);
    ~MachineFixture();
    MachineFixture(const MachineFixture &) = delete;
    MachineFixture &operator=(const MachineFixture &) = delete;

    // `count` disks of `sectors` sectors on channels 0..channels-1 in turn.
    static std::vector<FixtureDisk> Disks(int count, uint64_t sectors, int channels = 4);

    const std::string &Dir() const { return dir_.Path(); }
    std::string Inside(const std::string &name) const;
    std::string ImagePath(int disk) const;
    // Names this machine in TKRAID_MACHINE (again).
    void Activate() const;
    tkemu::Machine &Machine() { return machine_; }
    void Save(); // writes machine.toml
    void SetPresent(int disk, bool present);
    void SetFailed(int disk, bool failed);
    // Writes a file of the machine (registry.reg, machine.toml) as given.
    void WriteFile(const std::string &name, const std::string &text) const;
    // registry.reg with the driver's Private key holding `values` (lines of
    // "name"=value, each ending in \r\n).
    void SetPrivateSettings(const std::string &values) const;

    // Raw sector access to an image (no controller involved).
    std::vector<uint8_t> Read(int disk, uint64_t sector, uint64_t count) const;
    void Write(int disk, uint64_t sector, const std::vector<uint8_t> &bytes) const;
    void WriteSector(int disk, uint64_t sector, const void *data512);
    std::vector<uint8_t> ReadSector(int disk, uint64_t sector) const;
    uint64_t LastSector(int disk) const;
    // Fills the first `sectors` sectors of the disk with reproducible noise
    // and returns what was written.
    std::vector<uint8_t> Fill(int disk, uint64_t sectors, unsigned seed) const;
    // Every disk image, byte for byte.
    std::vector<std::vector<uint8_t>> Snapshot() const;
    // Writes `bytes` (at most 512) at the start of the disk's last sector.
    void WriteMetadataBytes(int disk, const void *bytes, size_t length);

    // Puts `signature` at byte 440 of sector 0 of the disk and the matching
    // 12-byte \DosDevices\C: value in the registry; sets windows_directory.
    void MakeSystemDisk(int disk, uint32_t signature);
    void SetRegistryDword(const std::string &key, const std::string &name, uint32_t value);

    std::unique_ptr<tkemu::Port> Open(int port = 0) const;

private:
    TempDir dir_{"machine"};
    std::string previous_;
    bool hadPrevious_ = false;
    tkemu::Machine machine_;
};

} // namespace tkraid::testing
