// An in-memory tkemu::MemberIo for the data tests: one byte vector per slot, slots
// that can be taken away, and a write budget that makes later writes fail.
#pragma once

#include "member_io.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tkraid::testing {

// Holds every slot's disk in memory as seeded random bytes and serves sector reads, writes and
// copies on them. Each access first passes Fits, which turns away absent slots and ranges past the
// end; a write must then get past the budget and the failing slot before bytes move. Copy is a
// Read followed by a Write, so it obeys the same checks and costs one unit of budget.
class MemoryMembers : public tkemu::MemberIo {
public:
    MemoryMembers(int slots, uint32_t sectors, uint64_t seed)
        : disks_(slots), present_(slots, true) {
        // One generator runs on across the disks, so their contents differ while the same seed
        // gives the same set again.
        std::mt19937_64 random(seed);
        for (auto &disk : disks_) {
            disk.resize(size_t{sectors} * tkemu::kSector);
            for (auto &byte : disk) {
                byte = static_cast<uint8_t>(random());
            }
        }
    }

    std::vector<uint8_t> &Disk(int slot) { return disks_[slot]; }
    void SetPresent(int slot, bool present) { present_[slot] = present; }
    // Writes (and copies) after the next `budget` ones fail; -1 lifts it.
    void SetWriteBudget(int budget) { budget_ = budget; }
    void FailSlotWrites(int slot) { failWrites_ = slot; }

    bool Present(int slot) const override {
        return slot >= 0 && slot < static_cast<int>(disks_.size()) && present_[slot];
    }
    bool Read(int slot, uint64_t sector, uint32_t count, uint8_t *data) override {
        if (!Fits(slot, sector, count)) {
            return false;
        }
        std::memcpy(data, At(slot, sector), size_t{count} * tkemu::kSector);
        return true;
    }
    bool Write(int slot, uint64_t sector, uint32_t count, const uint8_t *data) override {
        // The order matters: a range that does not fit costs no budget, while a write to the
        // failing slot does use one unit.
        if (!Fits(slot, sector, count) || !Spend() || slot == failWrites_) {
            return false;
        }
        std::memcpy(At(slot, sector), data, size_t{count} * tkemu::kSector);
        return true;
    }
    bool Copy(int fromSlot, uint64_t fromSector, int toSlot, uint64_t toSector,
              uint32_t count) override {
        // The source is read whole before the target is touched, so overlapping ranges on one slot
        // copy correctly.
        std::vector<uint8_t> data(size_t{count} * tkemu::kSector);
        return Read(fromSlot, fromSector, count, data.data()) &&
               Write(toSlot, toSector, count, data.data());
    }

private:
    bool Fits(int slot, uint64_t sector, uint32_t count) const {
        return Present(slot) && sector + count <= disks_[slot].size() / tkemu::kSector;
    }
    // With a budget of 2, two writes pass and the third fails; the count then stays at 0 until it
    // is set again.
    bool Spend() {
        if (budget_ < 0) {
            return true;
        }
        if (budget_ == 0) {
            return false;
        }
        --budget_;
        return true;
    }
    uint8_t *At(int slot, uint64_t sector) { return disks_[slot].data() + sector * tkemu::kSector; }

    std::vector<std::vector<uint8_t>> disks_;
    std::vector<bool> present_;
    int budget_ = -1;
    int failWrites_ = -1;
};

inline std::vector<uint8_t> RandomBytes(size_t bytes, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint8_t> data(bytes);
    for (auto &byte : data) {
        byte = static_cast<uint8_t>(random());
    }
    return data;
}

} // namespace tkraid::testing
