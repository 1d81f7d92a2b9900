/*
 * Holds what commands share: the open controller handles, the snapshot of disks and arrays, and
 * the questions asked of that snapshot. A command opens Controllers, picks a handle, reads an
 * Inventory with it, and passes that to FindArray, ArrayHealth, FindFreeDisks or DiskRefusal. The
 * snapshot does not follow later changes, so it has to be read again after one. Problems that end
 * a command are thrown as Failure with the sentence to show, while DiskRefusal returns its
 * sentence and leaves the decision to the caller.
 */
#include "session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>

#include <fmt/format.h>

#include "array_reference.h"
#include "console.h"
#include "format.h"
#include "members.h"

namespace tkraid {

Controllers::Controllers() {
    std::array<ControllerHandle, 32> found{};
    int count = 0;
    if (GetAllRaidDeviceHandle(found.data(), &count, 1) && count > 0) {
        // The count comes from the library, so it is capped at the 32 entries that the buffer has.
        // If the call fails or finds nothing, handles_ stays empty, and Pick and Covered report
        // that when they are called.
        handles_.assign(found.begin(), found.begin() + std::min(count, 32));
    }
}

// This object closes the handles, so one obtained from Pick must not be used after the object is
// gone.
Controllers::~Controllers() {
    if (!handles_.empty()) {
        CloseRaidHandle(handles_.data(), static_cast<int>(handles_.size()));
    }
}

ControllerHandle Controllers::Pick(const Context &context) const {
    if (handles_.empty()) {
        throw Failure(NoControllerMessage());
    }
    // A negative number means that the user named no controller; the first one is then taken.
    const int index = context.controller < 0 ? 0 : context.controller;
    if (static_cast<std::size_t>(index) >= handles_.size()) {
        throw Failure(fmt::format("there is no controller {}; {} found (numbered from 0).", index,
                                  handles_.size()));
    }
    return handles_[static_cast<std::size_t>(index)];
}

std::vector<int> Controllers::Covered(const Context &context) const {
    if (context.controller >= 0) {
        // Called only for its checks: it throws when the named controller does not exist.
        Pick(context);
        return {context.controller};
    }
    if (handles_.empty()) {
        throw Failure(NoControllerMessage());
    }
    std::vector<int> all(handles_.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<int>(i);
    }
    return all;
}

// Settles which controller a command on an array works with, and writes the choice back into the
// context. A controller named by the user is kept. Otherwise a name is looked up on every
// controller, while a number, which says nothing about the controller, leads to controller 0.
ControllerHandle Controllers::PickForArray(Context &context, const std::string &which) const {
    context.severalControllers = handles_.size() > 1;
    if (context.controller < 0) {
        context.controller = 0;
        const bool number = IsNumberReference(which);
        std::vector<int> holders;
        // The search is skipped for a number and when there is only one controller, which saves
        // reading the inventories where they could not change the choice.
        for (std::size_t i = 0; !number && handles_.size() > 1 && i < handles_.size(); ++i) {
            const Inventory inventory = ReadInventory(handles_[i]);
            for (const DiskArrayInfo &a : inventory.arrays) {
                if (IsListedArray(a) && RealName(a) == which) {
                    // There is one entry for each matching array, so two arrays of the same name
                    // on one controller also count as two holders.
                    holders.push_back(static_cast<int>(i));
                }
            }
        }
        if (holders.size() > 1) {
            throw Failure(SeveralHoldersProblem(holders[0], holders[1], which));
        }
        // With no holder the choice stays at controller 0, and no error about the name is raised
        // here; FindArray does that when it searches the inventory.
        if (holders.size() == 1) {
            context.controller = holders[0];
        }
    }
    return Pick(context);
}

Inventory ReadInventory(ControllerHandle handle) {
    Inventory inventory;
    std::array<PhysicalDiskInfo, TKRAID_MAX_RECORDS> disks{};
    std::array<DiskArrayInfo, TKRAID_MAX_RECORDS> arrays{};
    // The counts start as the capacity of the buffers and are read back as the number of records.
    std::uint8_t diskCount = TKRAID_MAX_RECORDS, arrayCount = TKRAID_MAX_RECORDS;
    if (!GetAllPhysicalDiskInfo(handle, disks.data(), &diskCount)) {
        throw Failure("the controller did not report its disks.");
    }
    if (!GetAllDiskArrayInfo(handle, arrays.data(), &arrayCount)) {
        throw Failure("the controller did not report its arrays.");
    }
    // The order is kept because the rest of the code uses a disk's position in this list as its
    // disk id; sorting or filtering here would make member ids point at the wrong disks.
    inventory.disks.assign(disks.begin(), disks.begin() + std::min<int>(diskCount, 14));
    inventory.arrays.assign(arrays.begin(), arrays.begin() + std::min<int>(arrayCount, 14));
    return inventory;
}

bool IsListedArray(const DiskArrayInfo &array) {
    return IsValidDiskArray(array);
}

std::string ArrayName(const DiskArrayInfo &array) {
    return DisplayText(FieldText(array.Name, sizeof array.Name));
}

// Joins the bytes lowest first, whatever the byte order of the machine: a first byte 0x04 followed
// by 0x01 gives 0x104. Callers test the result against masks such as kDiskFailed.
std::uint32_t DiskStatusBits(const PhysicalDiskInfo &disk) {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < sizeof disk.Reserved44; ++i) {
        bits |= static_cast<std::uint32_t>(disk.Reserved44[i]) << (8 * i);
    }
    return bits;
}

namespace {

// Whether an attached disk fails every read and write and sits in no array's
// slot: the driver reads nothing of it, so it may be the disk that left any
// empty slot.
bool AnyFailedDiskOutsideArrays(const Inventory &inventory) {
    for (std::size_t id = 0; id < inventory.disks.size(); ++id) {
        if (!(DiskStatusBits(inventory.disks[id]) & kDiskFailed)) {
            continue;
        }
        bool inSlot = false;
        for (const DiskArrayInfo &a : inventory.arrays) {
            // Records that are not listed arrays get an empty slot list, so leftover member ids in
            // them do not make a disk look used.
            const std::vector<int> slots = IsListedArray(a) ? MemberSlots(a) : std::vector<int>{};
            inSlot = inSlot ||
                     std::find(slots.begin(), slots.end(), static_cast<int>(id)) != slots.end();
        }
        if (!inSlot) {
            return true;
        }
    }
    return false;
}

} // namespace

// Translates each slot into a condition and leaves the verdict to ReadHealth. The tests run in a
// fixed order: a slot without a known disk first, then a failed disk, and only then the stale
// mark, so a failed member counts as missing whether or not it is marked stale.
HealthReading ArrayHealth(const Inventory &inventory, const DiskArrayInfo &array) {
    HealthInput input{array.RaidType, array.State, array.TaskKind, {}};
    const std::vector<int> slots = MemberSlots(array);
    // An empty slot is unplugged, its data on the disk that left, unless a
    // failed disk could be the one. Its stale mark says nothing here: the
    // driver marks every member stale as it leaves.
    const SlotCondition empty =
        AnyFailedDiskOutsideArrays(inventory) ? SlotCondition::Missing : SlotCondition::Absent;
    for (std::size_t s = 0; s < slots.size(); ++s) {
        const int id = slots[s];
        if (id < 0 || static_cast<std::size_t>(id) >= inventory.disks.size()) {
            input.slots.push_back(empty);
        } else if (DiskStatusBits(inventory.disks[static_cast<std::size_t>(id)]) & kDiskFailed) {
            input.slots.push_back(SlotCondition::Missing);
        } else {
            input.slots.push_back(SlotIsStale(inventory, array, static_cast<unsigned>(s))
                                      ? SlotCondition::Stale
                                      : SlotCondition::Current);
        }
    }
    return ReadHealth(input);
}

// Asks the library for the name first. The fallbacks cover a type it has no text for, so the
// result is never empty.
std::string LevelText(std::uint8_t raidType) {
    char text[32] = {};
    if (GetRaidTypeString(raidType, text) > 0) {
        return text;
    }
    if (raidType == TKRAID_TYPE_RAID5) {
        return "Raid 5";
    }
    return fmt::format("type {}", raidType);
}

std::size_t FindArray(const Inventory &inventory, const std::string &which) {
    ListedArrays keys;
    for (const DiskArrayInfo &a : inventory.arrays) {
        // Unlisted records stay in the list as empty entries, which keeps its rows in step with
        // inventory.arrays. The returned row can thus index that vector directly.
        keys.push_back(IsListedArray(a) ? std::optional(ArrayKeyOf(a)) : std::nullopt);
    }
    std::string problem;
    if (const auto row = FindListedArray(keys, which, &problem)) {
        return *row;
    }
    throw Failure(problem);
}

std::string ResumeCommand(const DiskArrayInfo &array, int controller) {
    return ContinueCommand(array, controller, array.TaskKind);
}

// Builds the command line that takes up an interrupted task. A rebuild on controller 1 gives
// "tkraid --controller 1 rebuild", then the array reference and "--resume"; a negative controller
// leaves the option out. Task kinds without a command to resume them give an empty string, which
// callers must check before showing it.
std::string ContinueCommand(const DiskArrayInfo &array, int controller, unsigned taskKind) {
    const char *command = nullptr;
    switch (taskKind) {
    case TKRAID_TASK_CREATE_FROM_DISK:
    case TKRAID_TASK_RAID5_INIT:
        command = "create";
        break;
    case TKRAID_TASK_REBUILD:
        command = "rebuild";
        break;
    case TKRAID_TASK_RESYNC:
        command = "resync";
        break;
    default:
        return "";
    }
    const std::string where = controller >= 0 ? fmt::format("--controller {} ", controller) : "";
    return fmt::format("tkraid {}{} {} --resume", where, command, TypedArray(ArrayKeyOf(array)));
}

std::string ResumeCommand(const Context &context, const DiskArrayInfo &array) {
    // The controller is named only when there are several. PickForArray sets both context fields
    // used here, so it has to run first.
    return ResumeCommand(array, context.severalControllers ? context.controller : -1);
}

static bool Listed(const std::vector<FreeSpaceInfo> &list, unsigned id) {
    return std::any_of(list.begin(), list.end(),
                       [id](const FreeSpaceInfo &f) { return f.DiskId == id; });
}

bool FreeDisks::IsFree(unsigned id) const {
    return Listed(free, id);
}
bool FreeDisks::IsFreeNonSystem(unsigned id) const {
    return Listed(freeNonSystem, id);
}

FreeDisks FindFreeDisks(ControllerHandle handle, const Inventory &inventory) {
    FreeDisks result;
    std::uint8_t count = static_cast<std::uint8_t>(inventory.disks.size());
    std::array<FreeSpaceInfo, TKRAID_MAX_RECORDS> out{};
    // Without disks there is nothing to ask the library, and data() of an empty vector may be
    // null.
    if (count == 0) {
        return result;
    }
    int n = GetAvailableNonRaidDisks(handle, out.data(), inventory.disks.data(), &count);
    // The result is copied out at once because the next call writes into the same buffer. Clamping
    // turns a negative return value into an empty list and keeps a large one within 14 records.
    result.free.assign(out.begin(), out.begin() + std::clamp(n, 0, 14));
    const auto arrayCount = static_cast<std::uint8_t>(inventory.arrays.size());
    n = GetAvailableNonRaidDisksAndNonOSDisks(handle, out.data(), inventory.disks.data(), &count,
                                              arrayCount ? inventory.arrays.data() : nullptr,
                                              arrayCount);
    result.freeNonSystem.assign(out.begin(), out.begin() + std::clamp(n, 0, 14));
    return result;
}

// The checks go from the plainest reason to the most particular, and the first that applies is the
// one shown. The range test must stay first, as it guards the indexing below. Membership is tested
// before the free lists, so that a disk in use is reported with its array's name and not just as
// unsuitable.
std::optional<std::string> DiskRefusal(const Inventory &inventory, const FreeDisks &free,
                                       unsigned id) {
    if (id >= inventory.disks.size() || !IsValidPhysicalDisk(inventory.disks[id])) {
        return fmt::format("there is no disk {}; `tkraid disks` lists them.", id);
    }
    const PhysicalDiskInfo &disk = inventory.disks[id];
    if (DiskStatusBits(disk) & kDiskFailed) {
        return fmt::format("disk {} has failed (its reads and writes fail); it cannot be used.",
                           id);
    }
    // Room for 16 characters, the longest name CheckArrayName accepts, and a terminator.
    char name[17] = {};
    std::uint8_t type = 0;
    if (GetDiskArrayInfoFromSpecificDisk(&disk, name, &type)) {
        return fmt::format("disk {} belongs to the array \"{}\".", id, DisplayText(name));
    }
    if (!free.IsFree(id)) {
        return fmt::format("disk {} cannot hold an array (a hard disk that the controller "
                           "may use for RAID is needed).",
                           id);
    }
    if (!free.IsFreeNonSystem(id)) {
        return fmt::format("disk {} holds the running system.", id);
    }
    return std::nullopt;
}

bool Confirm(const Context &context, const std::string &question, bool assumeYes) {
    if (assumeYes) {
        return true;
    }
    if (!StdinIsTerminal()) {
        // Without a terminal nobody can answer, so this throws instead of returning false; a
        // script then sees an error that names --yes.
        throw Failure(question + " Refusing: standard input is not a terminal; "
                                 "give --yes to go on.");
    }
    fmt::print(context.out, "{} Type yes to go on: ", question);
    std::fflush(context.out);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        // End of input counts as an empty answer, and so as a no.
        answer.clear();
    }
    return answer == "yes"; // a slip of one key does not destroy data
}

} // namespace tkraid
