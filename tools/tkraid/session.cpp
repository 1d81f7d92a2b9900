/*
 * Holds the controller handles, copies a controller's disks and arrays into an Inventory, and
 * answers questions from that copy. Controllers settles which handle to use, read_inventory takes
 * the copy, and most other functions work on it without asking the controller again, so their
 * answers are as old as the read. Disk ids serve as indexes into the inventory's disks, and member
 * slots keep their position, with -1 for an empty one. Lookups that fail throw a Failure with a
 * sentence for the user, while disk_refusal returns its sentence.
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

namespace tkraid {

// A failed call or a count of zero leaves handles_ empty without throwing; pick and covered report
// it once a controller is needed. The count is capped at 32, the room in `found`.
Controllers::Controllers() {
    std::array<ControllerHandle, 32> found{};
    int count = 0;
    if (GetAllRaidDeviceHandle(found.data(), &count, 1) && count > 0) {
        handles_.assign(found.begin(), found.begin() + std::min(count, 32));
    }
}

// Handles given out by pick are these same ones, so they must not be used after this object is
// gone.
Controllers::~Controllers() {
    if (!handles_.empty()) {
        CloseRaidHandle(handles_.data(), static_cast<int>(handles_.size()));
    }
}

ControllerHandle Controllers::pick(const Context &context) const {
    if (handles_.empty()) {
        throw Failure(no_controller_message());
    }
    // A negative number means that none was given and selects controller 0. With two handles, 0
    // and 1 pass and 2 is refused.
    const int index = context.controller < 0 ? 0 : context.controller;
    if (static_cast<std::size_t>(index) >= handles_.size()) {
        throw Failure(fmt::format("there is no controller {}; {} found (numbered from 0).", index,
                                  handles_.size()));
    }
    return handles_[static_cast<std::size_t>(index)];
}

std::vector<int> Controllers::covered(const Context &context) const {
    if (context.controller >= 0) {
        // Called only for its checks: it throws when the controller asked for does not exist.
        pick(context);
        return {context.controller};
    }
    if (handles_.empty()) {
        throw Failure(no_controller_message());
    }
    std::vector<int> all(handles_.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<int>(i);
    }
    return all;
}

// Settles the controller for an array reference and writes it into `context`, so that later uses
// of the context name the same one.
ControllerHandle Controllers::pick_for_array(Context &context, const std::string &which) const {
    // Set even when a controller was given, because resume_command decides by it whether to print
    // --controller.
    context.severalControllers = handles_.size() > 1;
    if (context.controller < 0) {
        context.controller = 0;
        const bool number = is_row_reference(which);
        std::vector<int> holders;
        // A number is not searched for, as it does not tell one controller from another; it goes
        // to controller 0. With a single controller there is nothing to choose, so the inventory
        // reads are saved.
        for (std::size_t i = 0; !number && handles_.size() > 1 && i < handles_.size(); ++i) {
            const Inventory inventory = read_inventory(handles_[i]);
            for (const DiskArrayInfo &a : inventory.arrays) {
                if (is_listed_array(a) && array_name(a) == which) {
                    holders.push_back(static_cast<int>(i));
                }
            }
        }
        if (holders.size() > 1) {
            throw Failure(several_holders_problem(holders[0], holders[1], which));
        }
        // With no holder, controller 0 stays chosen and the unknown name raises no error here.
        if (holders.size() == 1) {
            context.controller = holders[0];
        }
    }
    return pick(context);
}

Inventory read_inventory(ControllerHandle handle) {
    Inventory inventory;
    std::array<PhysicalDiskInfo, TKRAID_MAX_RECORDS> disks{};
    std::array<DiskArrayInfo, TKRAID_MAX_RECORDS> arrays{};
    // The counts start as the room in the buffers, and the calls get their addresses to report how
    // many records they filled.
    std::uint8_t diskCount = TKRAID_MAX_RECORDS, arrayCount = TKRAID_MAX_RECORDS;
    if (!GetAllPhysicalDiskInfo(handle, disks.data(), &diskCount)) {
        throw Failure("the controller did not report its disks.");
    }
    if (!GetAllDiskArrayInfo(handle, arrays.data(), &arrayCount)) {
        throw Failure("the controller did not report its arrays.");
    }
    // At most 14 records are taken, whatever count comes back. Their order is kept, since other
    // functions use a disk's id as its index here.
    inventory.disks.assign(disks.begin(), disks.begin() + std::min<int>(diskCount, 14));
    inventory.arrays.assign(arrays.begin(), arrays.begin() + std::min<int>(arrayCount, 14));
    return inventory;
}

bool is_listed_array(const DiskArrayInfo &array) {
    return IsValidDiskArray(array);
}

std::string array_name(const DiskArrayInfo &array) {
    return display_text(field_text(array.Name, sizeof array.Name));
}

// Joins the bytes lowest first, whatever the byte order of the machine: a first byte 01 and a
// second 02 give 0x0201.
std::uint32_t disk_status_bits(const PhysicalDiskInfo &disk) {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < sizeof disk.Reserved44; ++i) {
        bits |= static_cast<std::uint32_t>(disk.Reserved44[i]) << (8 * i);
    }
    return bits;
}

// Asks the members' own records: a single member disk whose mask has the slot's bit set is enough,
// such as bit value 4 for slot 2. Empty slots and ids outside the inventory are skipped.
bool slot_is_stale(const Inventory &inventory, const DiskArrayInfo &array, unsigned slot) {
    for (int id : member_slots(array)) {
        if (id < 0 || static_cast<std::size_t>(id) >= inventory.disks.size()) {
            continue;
        }
        if (inventory.disks[static_cast<std::size_t>(id)].Metadata.StaleMemberMask & (1u << slot)) {
            return true;
        }
    }
    return false;
}

std::string level_text(std::uint8_t raidType) {
    char text[32] = {};
    // The library's text is preferred; the fallbacks below make sure that a type it does not name
    // still yields some text.
    if (GetRaidTypeString(raidType, text) > 0) {
        return text;
    }
    if (raidType == TKRAID_TYPE_RAID5) {
        return "Raid 5";
    }
    return fmt::format("type {}", raidType);
}

std::size_t find_array(const Inventory &inventory, const std::string &which) {
    ListedNames rows;
    for (const DiskArrayInfo &a : inventory.arrays) {
        // An unlisted array keeps its row as an empty entry, so the row found is also the index
        // into inventory.arrays.
        rows.push_back(is_listed_array(a) ? std::optional(array_name(a)) : std::nullopt);
    }
    std::string problem;
    if (const auto row = find_listed_array(rows, which, &problem)) {
        return *row;
    }
    throw Failure(problem);
}

namespace {

// How a command line names the array: plain, in quotes, or by number.
std::string typed_reference(const DiskArrayInfo &array, std::size_t index) {
    const std::string name = array_name(array);
    bool digits = true, plain = true, printable = true;
    for (unsigned char c : name) {
        digits = digits && std::isdigit(c);
        plain = plain && (std::isalnum(c) || c == '-' || c == '_' || c == '.');
        // These characters keep a special meaning inside double quotes in a shell, so a name with
        // one of them cannot simply be quoted.
        printable =
            printable && c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '`' && c != '$';
    }
    // An all-digit name would be read as a number and a leading '-' as an option, so the index
    // stands in for them: at index 2, the name "7" gives 2, while "my data" is quoted.
    if (name.empty() || digits || !printable || name[0] == '-') {
        return std::to_string(index);
    }
    return plain ? name : "\"" + name + "\"";
}

} // namespace

// Builds the command that continues the array's task, or an empty string when its kind has none. A
// resync of "data" on controller 1 gives "tkraid --controller 1 resync data --resume"; a negative
// controller leaves the option out.
std::string resume_command(const DiskArrayInfo &array, std::size_t index, int controller) {
    const char *command = nullptr;
    switch (array.TaskKind) {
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
    return fmt::format("tkraid {}{} {} --resume", where, command, typed_reference(array, index));
}

std::string resume_command(const Context &context, const DiskArrayInfo &array, std::size_t index) {
    return resume_command(array, index, context.severalControllers ? context.controller : -1);
}

std::vector<int> member_slots(const DiskArrayInfo &array) {
    std::vector<int> slots;
    for (unsigned i = 0; i < array.MemberCount && i < TKRAID_MAX_RECORDS; ++i) {
        // An empty slot is kept as -1 so that the index stays the slot number: 3, 0xFF, 5 becomes
        // 3, -1, 5.
        slots.push_back(array.MemberDiskIds[i] == 0xFF ? -1 : array.MemberDiskIds[i]);
    }
    return slots;
}

RaidRequest request_for(const DiskArrayInfo &array) {
    RaidRequest request{};
    std::copy(std::begin(array.Name), std::end(array.Name), request.Name);
    request.RaidType = array.RaidType;
    request.BlockSizeCode = array.BlockSizeCode;
    int n = 0;
    // Here the empty slots are dropped and the ids close up: 3, -1, 5 gives the ids 3, 5 and a
    // DiskCount of 2.
    for (int id : member_slots(array)) {
        if (id >= 0) {
            request.DiskIds[n++] = static_cast<std::uint32_t>(id);
        }
    }
    request.DiskCount = n;
    return request;
}

static bool listed(const std::vector<FreeSpaceInfo> &list, unsigned id) {
    return std::any_of(list.begin(), list.end(),
                       [id](const FreeSpaceInfo &f) { return f.DiskId == id; });
}

bool FreeDisks::is_free(unsigned id) const {
    return listed(free, id);
}
bool FreeDisks::is_free_non_system(unsigned id) const {
    return listed(freeNonSystem, id);
}

// Asks the library twice, with and without the system's disks, so that disk_refusal can tell the
// two cases apart.
FreeDisks free_disks(ControllerHandle handle, const Inventory &inventory) {
    FreeDisks result;
    std::uint8_t count = static_cast<std::uint8_t>(inventory.disks.size());
    std::array<FreeSpaceInfo, TKRAID_MAX_RECORDS> out{};
    if (count == 0) {
        return result;
    }
    int n = GetAvailableNonRaidDisks(handle, out.data(), inventory.disks.data(), &count);
    // The clamp turns a negative result into an empty list. The copy must be made before the next
    // call, which writes to the same buffer.
    result.free.assign(out.begin(), out.begin() + std::clamp(n, 0, 14));
    const auto arrayCount = static_cast<std::uint8_t>(inventory.arrays.size());
    n = GetAvailableNonRaidDisksAndNonOSDisks(handle, out.data(), inventory.disks.data(), &count,
                                              arrayCount ? inventory.arrays.data() : nullptr,
                                              arrayCount);
    result.freeNonSystem.assign(out.begin(), out.begin() + std::clamp(n, 0, 14));
    return result;
}

// Returns the first reason against the disk, or nothing when it may be used. The range check has
// to come first because the id indexes the inventory; the specific reasons precede the general
// one, so a member disk is reported with its array's name.
std::optional<std::string> disk_refusal(const Inventory &inventory, const FreeDisks &free,
                                        unsigned id) {
    if (id >= inventory.disks.size() || !IsValidPhysicalDisk(inventory.disks[id])) {
        return fmt::format("there is no disk {}; `tkraid disks` lists them.", id);
    }
    const PhysicalDiskInfo &disk = inventory.disks[id];
    if (disk_status_bits(disk) & kDiskFailed) {
        return fmt::format("disk {} has failed (its reads and writes fail); it cannot be used.",
                           id);
    }
    char name[17] = {};
    std::uint8_t type = 0;
    if (GetDiskArrayInfoFromSpecificDisk(&disk, name, &type)) {
        return fmt::format("disk {} belongs to the array \"{}\".", id, display_text(name));
    }
    if (!free.is_free(id)) {
        return fmt::format("disk {} cannot hold an array (a hard disk that the controller "
                           "may use for RAID is needed).",
                           id);
    }
    // Reached only by a disk that is in the first list, so its absence from the second means that
    // it holds the system.
    if (!free.is_free_non_system(id)) {
        return fmt::format("disk {} holds the running system.", id);
    }
    return std::nullopt;
}

bool confirm(const Context &context, const std::string &question, bool assumeYes) {
    if (assumeYes) {
        return true;
    }
    // Without a terminal nobody can answer, so this throws instead of reading a piped "yes" as
    // consent.
    if (!stdin_is_terminal()) {
        throw Failure(question + " Refusing: standard input is not a terminal; "
                                 "give --yes to go on.");
    }
    fmt::print(context.out, "{} Type yes to go on: ", question);
    // The question ends without a newline and could otherwise stay in the buffer while the program
    // waits for input.
    std::fflush(context.out);
    std::string answer;
    // End of input counts as a refusal.
    if (!std::getline(std::cin, answer)) {
        answer.clear();
    }
    return answer == "yes"; // a slip of one key does not destroy data
}

} // namespace tkraid
