// One round of the watch loop: what every controller reported, as plain data.
// Taking a snapshot talks to the library (watcher.cpp); everything that
// compares snapshots (events, care decisions, metrics) works on this data only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "health.h"

namespace tkraid {

struct DiskState {
    unsigned id = 0;
    std::string model;
    std::string serial;
    std::uint32_t capacitySectors = 0;
    bool available = false; // in no array and not holding the running system
    bool failed = false;    // the driver reports that every read and write fails
};

struct TaskState {
    unsigned kind = 0; // TaskKind: 1 creation from a disk, 2 init, 3 rebuild, 4 resync
    std::optional<std::uint32_t> percent;
    std::uint32_t position = 0;  // TaskPosition
    std::uint32_t position2 = 0; // TaskPosition2
    double unchangedSince = 0;   // snapshot time the positions were first seen as they are
};

struct ArrayState {
    unsigned arrayId = 0;
    std::size_t index = 0;    // the number shown and typed: the ArrayId (array_reference.h)
    std::size_t position = 0; // in the library's list, for the calls that take an index
    std::string name;         // the real name, UTF-8 (escape it for a person: EscapeForDisplay)
    unsigned raidType = 0;
    unsigned state = 0;
    std::uint32_t sizeSectors = 0;
    std::vector<int> members; // disk ids in slot order, -1 for an empty slot
    unsigned present = 0;
    std::vector<unsigned> stale; // present members whose slot is marked out of date
    std::optional<TaskState> task;
    bool busy = false;             // some process works on it (work guard or a child of ours)
    std::vector<unsigned> fitting; // degraded arrays: free disks that can take the missing place
    HealthReading health;

    unsigned Missing() const;
    bool HasMember(unsigned disk) const;
    // A present member holding current data (not stale).
    bool IsCurrent(int slot) const;
};

struct ControllerState {
    int index = 0; // the number for --controller
    std::vector<DiskState> disks;
    std::vector<ArrayState> arrays;
    bool busChanged = false; // the driver reported a change of the disks on the bus

    const ArrayState *FindArray(unsigned arrayId) const;
    const DiskState *FindDisk(unsigned id) const;
    // The array a disk is a member of, or null.
    const ArrayState *ArrayOf(unsigned disk) const;
};

struct Snapshot {
    double time = 0;                          // seconds since the epoch
    std::vector<ControllerState> controllers; // those that answered this round

    const ControllerState *FindController(int index) const;
};

// A disk's identity across replugging and renumbering: model and serial
// (the disk id when the disk reports no serial).
std::string DiskIdentity(const DiskState &disk);

// Carries over from the previous snapshot how long each task's positions have
// stood still, so that a stall shows in one snapshot.
void CarryTaskAges(const Snapshot &before, Snapshot &after);

// Array state codes as the driver reports them.
inline constexpr unsigned kStateNormal = 1;
inline constexpr unsigned kStateNeedsResync = 2;
inline constexpr unsigned kStateCritical = 3;

} // namespace tkraid
