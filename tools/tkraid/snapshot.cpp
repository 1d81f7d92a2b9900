/*
 * Answers lookups in a snapshot of controllers, disks and arrays, and carries the age of running
 * tasks from one snapshot to the next. The lookups return pointers into the snapshot's own lists,
 * or null when nothing matches, so a pointer is good only while that snapshot is alive and its
 * lists are unchanged.
 */
#include "snapshot.h"

#include <algorithm>

namespace tkraid {

unsigned ArrayState::missing() const {
    const auto empty = std::count(members.begin(), members.end(), -1);
    return static_cast<unsigned>(empty);
}

bool ArrayState::has_member(unsigned disk) const {
    return std::find(members.begin(), members.end(), static_cast<int>(disk)) != members.end();
}

const ArrayState *ControllerState::find_array(unsigned arrayId) const {
    for (const ArrayState &a : arrays) {
        if (a.arrayId == arrayId) {
            return &a;
        }
    }
    return nullptr;
}

const DiskState *ControllerState::find_disk(unsigned id) const {
    for (const DiskState &d : disks) {
        if (d.id == id) {
            return &d;
        }
    }
    return nullptr;
}

const ArrayState *ControllerState::array_of(unsigned disk) const {
    for (const ArrayState &a : arrays) {
        if (a.has_member(disk)) {
            return &a;
        }
    }
    return nullptr;
}

const ControllerState *Snapshot::find_controller(int index) const {
    for (const ControllerState &c : controllers) {
        if (c.index == index) {
            return &c;
        }
    }
    return nullptr;
}

// With a serial number the identity does not depend on the disk's id, so it survives a
// renumbering; without one the id is all there is. The newline keeps model "AB" with serial "C"
// apart from "A" with "BC".
std::string disk_identity(const DiskState &disk) {
    if (disk.serial.empty()) {
        return "disk " + std::to_string(disk.id);
    }
    return disk.model + "\n" + disk.serial;
}

void carry_task_ages(const Snapshot &before, Snapshot &after) {
    for (ControllerState &c : after.controllers) {
        const ControllerState *old = before.find_controller(c.index);
        for (ArrayState &a : c.arrays) {
            if (!a.task) {
                continue;
            }
            // The default for a task that is new or has moved; it is replaced below only when the
            // previous snapshot shows the same task at the same place.
            a.task->unchangedSince = after.time;
            const ArrayState *was = old ? old->find_array(a.arrayId) : nullptr;
            if (!was || !was->task) {
                continue;
            }
            const TaskState &t = *was->task;
            if (t.kind == a.task->kind && t.position == a.task->position &&
                t.position2 == a.task->position2) {
                // Takes over the older time, not before.time, so the age adds up over many
                // snapshots: a task at position 500 in snapshots of times 10, 12 and 14 keeps 10.
                a.task->unchangedSince = t.unchangedSince;
            }
        }
    }
}

} // namespace tkraid
