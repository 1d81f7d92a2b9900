/*
 * Answers lookups in a snapshot and carries task ages from one snapshot to the next. The lookups
 * scan short lists and return null when nothing matches; their pointers lead into the snapshot and
 * last only while its lists stay unchanged.
 */
#include "snapshot.h"

#include <algorithm>

namespace tkraid {

unsigned ArrayState::Missing() const {
    const auto empty = std::count(members.begin(), members.end(), -1);
    return static_cast<unsigned>(empty);
}

bool ArrayState::HasMember(unsigned disk) const {
    return std::find(members.begin(), members.end(), static_cast<int>(disk)) != members.end();
}

// With members {4, -1, 7} and stale {7}, slot 0 is current, slot 1 is empty and slot 2 is out of
// date. A slot outside the list is not current either.
bool ArrayState::IsCurrent(int slot) const {
    if (slot < 0 || static_cast<std::size_t>(slot) >= members.size() || members[slot] < 0) {
        return false;
    }
    const auto disk = static_cast<unsigned>(members[slot]);
    return std::find(stale.begin(), stale.end(), disk) == stale.end();
}

const ArrayState *ControllerState::FindArray(unsigned arrayId) const {
    for (const ArrayState &a : arrays) {
        if (a.arrayId == arrayId) {
            return &a;
        }
    }
    return nullptr;
}

const DiskState *ControllerState::FindDisk(unsigned id) const {
    for (const DiskState &d : disks) {
        if (d.id == id) {
            return &d;
        }
    }
    return nullptr;
}

const ArrayState *ControllerState::ArrayOf(unsigned disk) const {
    for (const ArrayState &a : arrays) {
        if (a.HasMember(disk)) {
            return &a;
        }
    }
    return nullptr;
}

const ControllerState *Snapshot::FindController(int index) const {
    for (const ControllerState &c : controllers) {
        if (c.index == index) {
            return &c;
        }
    }
    return nullptr;
}

std::string DiskIdentity(const DiskState &disk) {
    if (disk.serial.empty()) {
        return "disk " + std::to_string(disk.id);
    }
    return disk.model + "\n" + disk.serial;
}

void CarryTaskAges(const Snapshot &before, Snapshot &after) {
    for (ControllerState &c : after.controllers) {
        const ControllerState *old = before.FindController(c.index);
        for (ArrayState &a : c.arrays) {
            if (!a.task) {
                continue;
            }
            // A task counts as new unless the previous snapshot shows it at the same place. If it
            // stood at the same positions since 100 and this snapshot is from 160, the value goes
            // back to 100, which makes 60 s of standstill.
            a.task->unchangedSince = after.time;
            const ArrayState *was = old ? old->FindArray(a.arrayId) : nullptr;
            if (!was || !was->task) {
                continue;
            }
            const TaskState &t = *was->task;
            if (t.kind == a.task->kind && t.position == a.task->position &&
                t.position2 == a.task->position2) {
                a.task->unchangedSince = t.unchangedSince;
            }
        }
    }
}

} // namespace tkraid
