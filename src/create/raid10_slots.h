// The RAID 10 slot order, in one place for the library, which orders a
// create request by it, and for tkraid, which shows the order in its
// question before it sends the request. Disks on channels 0 and 1 go to the
// even (striped) slots and the others to the odd (mirror) slots, each side
// filled from its lowest slot, a side that is full passing a disk to the
// other, so that the two disks of a mirror pair sit on different channels
// where the disks allow it. It depends on the standard library alone, so
// that the tool builds it too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tkraid {

inline constexpr std::size_t kMaxRaid10Slots = 14;

// Orders the `n` disk ids of `disks` into their slots, in place; with
// keepSlot0 the first disk stays in slot 0 (the source of a creation from a
// disk). `channelOf(id)` gives a disk's channel. Fewer than 2 or more than
// kMaxRaid10Slots disks are left as they are.
template <typename ChannelOf>
void OrderRaid10Slots(std::uint32_t *disks, std::size_t n, bool keepSlot0, ChannelOf channelOf) {
    constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    if (n < 2 || n > kMaxRaid10Slots) {
        return;
    }
    std::uint32_t slots[kMaxRaid10Slots];
    for (std::uint32_t &slot : slots) {
        slot = kEmpty;
    }
    // The lowest empty slot of one side (0: even, 1: odd), or n when none.
    const auto firstEmpty = [&](std::size_t side) {
        for (std::size_t i = side; i < n; i += 2) {
            if (slots[i] == kEmpty) {
                return i;
            }
        }
        return n;
    };
    std::size_t first = 0;
    if (keepSlot0) {
        slots[0] = disks[0];
        first = 1;
    }
    for (std::size_t i = first; i < n; ++i) {
        const bool striped = channelOf(disks[i]) <= 1;
        const std::size_t preferred = striped ? 0 : 1;
        const std::size_t lastOfPreferred = striped ? n - 2 : n - 1;
        const std::size_t side = slots[lastOfPreferred] == kEmpty ? preferred : 1 - preferred;
        std::size_t slot = firstEmpty(side);
        if (slot == n) {
            slot = firstEmpty(1 - side);
        }
        if (slot < n) {
            slots[slot] = disks[i];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        disks[i] = slots[i];
    }
}

} // namespace tkraid
