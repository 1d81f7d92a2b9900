// A small scripted driver for the creation and system-disk tests: it answers
// the inventory commands from records a test sets up, records every command
// and every array definition, makes an array from each definition it accepts
// and serves sector 0 of member slots.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "TKRaidAPI.h"
#include "create/create.h"
#include "support/requests.h"

namespace tkraid::testing {

struct FakeCreateDriver {
    std::vector<PhysicalDiskInfo> disks;
    std::vector<DiskArrayInfo> arrays;
    uint32_t status = 0;
    bool failDiskInventory = false;
    bool failArrayInventory = false;
    bool failCreate = false;
    bool createMakesArray = true;
    // Control codes that fail (besides the switches above).
    std::vector<uint32_t> failingCodes;
    // Sector 0 per (ArrayId, slot); a missing entry makes the read fail.
    std::map<std::pair<uint8_t, uint8_t>, std::array<uint8_t, 512>> sectors;

    // What was sent.
    std::vector<uint32_t> codes;
    std::vector<uint32_t> timeouts;
    std::vector<ArrayDefinition> definitions;
    std::vector<std::pair<uint8_t, uint8_t>> reads; // (ArrayId, slot)

    int Count(uint32_t code) const;
};

// Installs the fake as the transport for the life of the object.
class FakeCreateDriverScope {
public:
    FakeCreateDriverScope();
    ~FakeCreateDriverScope();
    FakeCreateDriverScope(const FakeCreateDriverScope &) = delete;
    FakeCreateDriverScope &operator=(const FakeCreateDriverScope &) = delete;
    FakeCreateDriver &driver;
};

// A present hard disk of `sectors` sectors on `channel`, no array metadata.
PhysicalDiskInfo MakeDisk(uint8_t id, uint32_t sectors, uint8_t channel = 0,
                          uint8_t deviceType = 1);

// A one-member array entry for a plain disk, as the driver lists it.
DiskArrayInfo MakeSingle(uint8_t arrayId, uint8_t diskId, const char *name = "Single");

// Gives the disk a valid metadata block (it then belongs to an array).
void MakeMember(PhysicalDiskInfo &disk, uint32_t tag);

// Sector 0 with `signature` at byte 440.
std::array<uint8_t, 512> SectorWithSignature(uint32_t signature);

// Member size of slot i of a recorded definition.
uint32_t MemberSize(const ArrayDefinition &definition, int slot);

} // namespace tkraid::testing
