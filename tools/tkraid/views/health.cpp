/*
 * Judges an array from its level, its member slots and the driver's state and task codes.
 * ReadHealth counts the bad slots, lets DataIntact decide whether the data survives, and only then
 * asks whether redundancy is reduced. For a failed array, SlotsThatBringItBack repeats the
 * DataIntact test with the unplugged disks imagined back, and FailedAdvice turns the slots it
 * returns into a sentence.
 */
#include "health.h"

#include <algorithm>

#include <fmt/format.h>

#include "TKRaidAPI.h"

namespace tkraid {

namespace {

// Whether the level can still give all its data with the members it has:
// a stale member's data is out of date, so it counts as missing.
bool DataIntact(unsigned raidType, const std::vector<SlotCondition> &slots) {
    // The bounds check lets the RAID 10 loop ask for slot s + 1 when the slot count is odd; a slot
    // past the end counts as unusable.
    const auto usable = [&](std::size_t s) {
        return s < slots.size() && slots[s] == SlotCondition::Current;
    };
    const auto lost = static_cast<std::size_t>(std::count_if(
        slots.begin(), slots.end(), [](SlotCondition c) { return c != SlotCondition::Current; }));
    switch (raidType) {
    case TKRAID_TYPE_RAID1:
        // One current copy is enough; an empty slot list has none and counts as lost.
        return lost < slots.size();
    case TKRAID_TYPE_RAID10:
        // Slots 0 and 1 mirror each other, then 2 and 3, and so on: losing 0 and 2 leaves the data
        // whole, losing 0 and 1 does not.
        for (std::size_t s = 0; s < slots.size(); s += 2) {
            if (!usable(s) && !usable(s + 1)) {
                return false; // both disks of a mirror pair
            }
        }
        return true;
    case TKRAID_TYPE_RAID5:
        return lost <= 1;
    default:
        // RAID 0 and JBOD keep no second copy: a missing member takes its
        // part of the data with it. A stale mark means nothing there.
        return std::none_of(slots.begin(), slots.end(), [](SlotCondition c) {
            return c == SlotCondition::Missing || c == SlotCondition::Absent;
        });
    }
}

bool Redundant(unsigned raidType) {
    return raidType == TKRAID_TYPE_RAID1 || raidType == TKRAID_TYPE_RAID10 ||
           raidType == TKRAID_TYPE_RAID5;
}

std::string Counted(unsigned count, std::size_t of, const char *what) {
    return fmt::format("{} of {} members {}", count, of, what);
}

// The absent slots, when their disks back in place would make the data whole.
std::vector<unsigned> SlotsThatBringItBack(unsigned raidType, std::vector<SlotCondition> slots) {
    std::vector<unsigned> absent;
    for (std::size_t s = 0; s < slots.size(); ++s) {
        if (slots[s] == SlotCondition::Absent) {
            absent.push_back(static_cast<unsigned>(s));
            slots[s] = SlotCondition::Current;
        }
    }
    return DataIntact(raidType, slots) ? absent : std::vector<unsigned>{};
}

} // namespace

HealthReading ReadHealth(const HealthInput &input) {
    HealthReading r;
    for (SlotCondition c : input.slots) {
        r.missing += c == SlotCondition::Missing || c == SlotCondition::Absent ? 1 : 0;
        r.stale += c == SlotCondition::Stale ? 1 : 0;
    }
    std::vector<std::string> parts;
    if (r.missing > 0) {
        parts.push_back(Counted(r.missing, input.slots.size(), "missing"));
    }
    // A stale mark is counted for every level but explained only where there is redundancy,
    // matching DataIntact, which ignores it elsewhere.
    if (r.stale > 0 && Redundant(input.raidType)) {
        parts.push_back(Counted(r.stale, input.slots.size(), "stale (out of date)"));
    }
    // Tested before the driver's codes, so lost data reads as failed even when the state says
    // normal.
    if (!DataIntact(input.raidType, input.slots)) {
        r.health = Health::Failed;
        r.comeBack = SlotsThatBringItBack(input.raidType, input.slots);
    } else if (Redundant(input.raidType) &&
               (!parts.empty() || input.state == TKRAID_STATE_NEEDS_RESYNC ||
                input.state == TKRAID_STATE_CRITICAL || input.state == TKRAID_STATE_REBUILDING ||
                input.state == TKRAID_STATE_INITIALIZING ||
                input.taskKind == TKRAID_TASK_RAID5_INIT || input.taskKind == TKRAID_TASK_REBUILD ||
                input.taskKind == TKRAID_TASK_RESYNC)) {
        r.health = Health::Degraded;
        // Member counts explain the reading better than a state, so the state or task supplies the
        // reason only when no slot is bad. Initialisation is asked about first, then rebuild; what
        // remains is a resync or a critical state.
        if (parts.empty()) {
            parts.push_back(
                input.taskKind == TKRAID_TASK_RAID5_INIT || input.state == TKRAID_STATE_INITIALIZING
                    ? "its parity is not complete"
                : input.taskKind == TKRAID_TASK_REBUILD || input.state == TKRAID_STATE_REBUILDING
                    ? "a member is being rebuilt"
                    : "its mirror copies may differ");
        }
    }
    for (const std::string &part : parts) {
        r.why += (r.why.empty() ? "" : ", ") + part;
    }
    return r;
}

// Meant for a failed reading only: `comeBack` is empty for a healthy array too, and would be
// worded here as lost data.
std::string FailedAdvice(const HealthReading &reading) {
    if (reading.comeBack.empty()) {
        return "its data is lost and no rebuild can bring it back; restore it from a backup";
    }
    std::string slots;
    for (std::size_t i = 0; i < reading.comeBack.size(); ++i) {
        // Slots 0, 2 and 3 are joined as "0, 2 and 3".
        const char *joint = i == 0 ? "" : i + 1 == reading.comeBack.size() ? " and " : ", ";
        slots += fmt::format("{}{}", joint, reading.comeBack[i]);
    }
    const bool one = reading.comeBack.size() == 1;
    return fmt::format("its data is on the {} missing from slot{} {}, which no rebuild can "
                       "replace; plug {} back in and the array comes back",
                       one ? "disk" : "disks", one ? "" : "s", slots, one ? "it" : "them");
}

const char *HealthWord(Health health) {
    switch (health) {
    case Health::Ok:
        return "ok";
    case Health::Degraded:
        return "degraded";
    case Health::Failed:
        return "failed";
    }
    // Reached only by a value outside the enumeration, which is reported as the worst case.
    return "failed";
}

} // namespace tkraid
