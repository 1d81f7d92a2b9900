/*
 * Reads controllers, disks and arrays through the library into plain row structures, then renders
 * those rows as text tables or JSON. The gathering functions do the library calls while the
 * handles are open; the rows hold copies, so rendering needs no handle. Disk and array rows are
 * built from an inventory, with array tasks, health, stale slots and the system mark worked out on
 * top of it. Text output shortens and escapes for people, while JSON keeps raw numbers and uses
 * null where a value is absent.
 */
#include "views.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "format.h"
#include "members.h"
#include "table.h"

namespace tkraid {

namespace {

// Prefilled into the percent buffer, so an entry the query leaves alone reads as "no percentage"
// and not as 0%.
constexpr std::uint32_t kNoPercent = 0xFFFFFFFFu;

using TaskQuery = int(TKRAID_CALL *)(const DiskArrayInfo *, std::uint32_t, DiskArrayInfo *,
                                     std::uint32_t *);

// Runs one progress query over the whole array list and files its results by list position. The
// query returns its own compact list of arrays, so each result is matched back by ArrayId. An
// entry already in `tasks` is overwritten, which makes the order of the calls matter.
void CollectTasks(TaskQuery query, unsigned kind, const Inventory &inventory,
                  std::vector<std::optional<TaskView>> &tasks) {
    std::array<DiskArrayInfo, TKRAID_MAX_RECORDS> found{};
    std::array<std::uint32_t, TKRAID_MAX_RECORDS> percents;
    percents.fill(kNoPercent);
    const auto count = static_cast<std::uint32_t>(inventory.arrays.size());
    const int n = query(inventory.arrays.data(), count, found.data(), percents.data());
    // A zero or negative result leaves `tasks` untouched, and the upper bound keeps the reads
    // inside the two buffers.
    for (int k = 0; k < n && k < TKRAID_MAX_RECORDS; ++k) {
        for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
            if (inventory.arrays[i].ArrayId != found[static_cast<std::size_t>(k)].ArrayId) {
                continue;
            }
            TaskView task{kind, std::nullopt};
            if (percents[static_cast<std::size_t>(k)] != kNoPercent) {
                task.percent = percents[static_cast<std::size_t>(k)];
            }
            tasks[i] = task;
        }
    }
}

// The member count is tested first, so the library is not asked about an array without present
// members. Any answer other than 1 counts as "no".
bool ArrayHoldsSystem(ControllerHandle handle, const DiskArrayInfo &array) {
    return array.PresentMemberCount > 0 && IsOSInstalledDisk(handle, &array) == 1;
}

// A negative answer from the library means no block size; callers get an empty optional and show
// "-" or null.
std::optional<unsigned> BlockCode(const DiskArrayInfo &array) {
    const int code = GetDiskArrayBlockSizeInKB(nullptr, 0, &array);
    if (code < 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(code);
}

// Collects one disk's fields with a series of library calls that share the `text` buffer. Each
// result has to be copied into the view before the next call writes over it, so keep every call
// and its assignment together.
DiskView ReadDiskView(ControllerHandle handle, const PhysicalDiskInfo &disk) {
    DiskView v;
    const std::uint8_t id = disk.DiskId;
    char text[64] = {};
    std::uint8_t channel = 0;
    GetDiskChannel(handle, id, text, &channel, &disk);
    v.id = id;
    v.channel = channel;
    GetDiskPriority(handle, id, text, &disk);
    v.position = text;
    GetDeviceType(handle, id, text, &disk);
    v.kind = text;
    GetDiskModelName(handle, id, text, &disk);
    v.model = text;
    v.serial =
        FieldText(reinterpret_cast<const char *>(disk.SerialNumber), sizeof disk.SerialNumber);
    // For a serial of nothing but spaces the search returns npos, and npos + 1 wraps to 0, so the
    // whole string is erased as intended.
    v.serial.erase(v.serial.find_last_not_of(' ') + 1);
    GetDiskCapacityInGB(handle, id, nullptr, &v.capacityGb, &disk);
    v.capacitySectors = disk.CapacitySectors;
    GetDiskStatus(handle, id, text);
    v.status = text;
    v.statusBits = DiskStatusBits(disk);
    // The failed bit overrides the library's status text. GatherDisks relies on this: it replaces
    // only "Normal" by "Stale", so a failed disk keeps showing "Failed".
    if (v.statusBits & kDiskFailed) {
        v.status = "Failed";
    }
    char name[17] = {};
    std::uint8_t type = 0;
    // Without an array on the disk both optionals stay empty, which the table and the JSON tell
    // apart from an array whose name is empty.
    if (GetDiskArrayInfoFromSpecificDisk(&disk, name, &type)) {
        v.arrayName = name;
        v.arrayType = type;
    }
    FreeSpaceInfo free{};
    free.DiskId = id;
    if (GetFreeSpaceInPhysicalDisk(handle, &free, &disk)) {
        v.freeSectors = free.FreeSectors;
    }
    return v;
}

// "current" or "stale" when the disk is a member of a listed array.
std::optional<std::string> MemberState(const Inventory &inventory, unsigned id) {
    // The search goes by slot because staleness is a property of the slot, not of the disk record.
    // The first listed array that contains the disk decides.
    for (const DiskArrayInfo &a : inventory.arrays) {
        if (!IsListedArray(a)) {
            continue;
        }
        const std::vector<int> slots = MemberSlots(a);
        for (std::size_t s = 0; s < slots.size(); ++s) {
            if (slots[s] == static_cast<int>(id)) {
                return SlotIsStale(inventory, a, static_cast<unsigned>(s)) ? "stale" : "current";
            }
        }
    }
    return std::nullopt;
}

// The array a free disk was a member of, from the controller's status bits.
std::optional<std::string> FormerArrayName(const Inventory &inventory, std::uint32_t bits) {
    // Bits of 0x0302, for example, have the former-member flag (2) set and carry ArrayId 3 in bits
    // 8 to 15. When no listed array has that id, the disk is reported without a former array.
    if (!(bits & kDiskFormerMember)) {
        return std::nullopt;
    }
    for (const DiskArrayInfo &a : inventory.arrays) {
        if (IsListedArray(a) && a.ArrayId == ((bits >> 8) & 0xFF)) {
            return FieldText(a.Name, sizeof a.Name);
        }
    }
    return std::nullopt;
}

template <typename Row> bool AnySystem(const std::vector<Row> &rows) {
    return std::any_of(rows.begin(), rows.end(), [](const Row &r) { return r.system; });
}

// The mark after a number; a column of its own only when some row has it.
template <typename Row> const char *SystemMark(const std::vector<Row> &rows, const Row &r) {
    // Three cases keep the digits aligned: "*" for a system row, a space for the other rows of
    // such a listing, and nothing at all when no row is marked.
    return r.system ? "*" : AnySystem(rows) ? " " : "";
}

// The controllers a listing covers: the one picked with --controller, or all
// when none was named (context.controller < 0).
template <typename F> void ForEachController(const Context &context, F &&f) {
    // Owns the handles for the duration of the call and closes them on return, also when `f`
    // throws. The callback must therefore not keep a handle; it may keep the rows it built.
    Controllers controllers;
    if (context.controller >= 0) {
        f(controllers.Pick(context), context.controller);
        return;
    }
    // Picking controller 0 on a copy of the context is done for its exception alone. Without it, a
    // machine with no controller would give an empty listing where a Failure is due.
    Context first = context;
    first.controller = 0;
    controllers.Pick(first); // throws when there is none
    for (std::size_t i = 0; i < controllers.Handles().size(); ++i) {
        f(controllers.Handles()[i], static_cast<int>(i));
    }
}

} // namespace

std::vector<DiskView> GatherAllDisks(const Context &context) {
    std::vector<DiskView> rows;
    ForEachController(context, [&](ControllerHandle h, int index) {
        auto more = GatherDisks(h, index);
        rows.insert(rows.end(), more.begin(), more.end());
    });
    return rows;
}

std::vector<ArrayView> GatherAllArrays(const Context &context) {
    std::vector<ArrayView> rows;
    ForEachController(context, [&](ControllerHandle h, int index) {
        // GatherArrays takes the inventory from its caller, unlike GatherDisks, which reads its
        // own, so the fresh read happens here once per controller.
        auto more = GatherArrays(h, index, ReadInventory(h));
        rows.insert(rows.end(), more.begin(), more.end());
    });
    return rows;
}

std::vector<std::optional<TaskView>> ArrayTasks(const Inventory &inventory) {
    // One entry per record in the inventory, unlisted arrays included, so that positions match
    // `inventory.arrays`. If two queries report the same array, the later one wins: a resync
    // replaces a rebuild, which replaces a RAID 5 initialisation, which replaces a creation from a
    // disk.
    std::vector<std::optional<TaskView>> tasks(inventory.arrays.size());
    CollectTasks(GetRaidCreateFromExistingDiskInProgress, TKRAID_TASK_CREATE_FROM_DISK, inventory,
                 tasks);
    CollectTasks(GetRaid5InitInProgress, TKRAID_TASK_RAID5_INIT, inventory, tasks);
    CollectTasks(GetRaidRebuildingInProgress, TKRAID_TASK_REBUILD, inventory, tasks);
    CollectTasks(GetRaidResynchingInProgress, TKRAID_TASK_RESYNC, inventory, tasks);
    return tasks;
}

// Lists unsupported controllers too, so it fetches the handles itself and does not go through
// Controllers, which holds the supported ones. The first call fills the handle buffer; the second
// asks for the number of supported controllers.
std::vector<ControllerView> GatherControllers() {
    std::array<ControllerHandle, 32> all{};
    int count = 0, supported = 0;
    GetAllRaidDeviceHandle(all.data(), &count, 0);
    GetAllRaidDeviceHandle(nullptr, &supported, 1);
    std::vector<ControllerView> rows;
    int next = 0;
    for (int i = 0; i < count && i < 32; ++i) {
        ControllerHandle h = all[static_cast<std::size_t>(i)];
        ControllerView v;
        v.supportsTool = IsSupportRaidTool(h) == 1;
        // Numbers are given to supported controllers alone, in the order found: with the second of
        // three unsupported, the indexes are 0, -1 and 1. That matches the numbering --controller
        // uses, so an unsupported controller must not use up a number.
        if (v.supportsTool && next < supported) {
            v.index = next++;
        }
        v.windowStatus = GetWindowStatus(h, &v.windowValue);
        try {
            const Inventory inventory = ReadInventory(h);
            for (const auto &d : inventory.disks) {
                v.disks += IsValidPhysicalDisk(d) ? 1 : 0;
            }
            for (const auto &a : inventory.arrays) {
                v.arrays += IsListedArray(a) ? 1 : 0;
            }
        } catch (const Failure &) {
            // One controller that does not answer must not hide the others. Its row stays, with -1
            // in both counts, which the table shows as "?" and the JSON as null; counts reached
            // before the failure are dropped.
            v.disks = v.arrays = -1;
        }
        rows.push_back(v);
    }
    // Closing waits until the loop is done, since every query in it works on these handles.
    if (count > 0) {
        CloseRaidHandle(all.data(), count);
    }
    return rows;
}

// Builds the rows in two passes: first the arrays are searched for the one holding the running
// system and its members are marked, then each valid disk is read and combined with its free,
// member and former-member state.
std::vector<DiskView> GatherDisks(ControllerHandle handle, int controller) {
    const Inventory inventory = ReadInventory(handle);
    const FreeDisks free = FindFreeDisks(handle, inventory);
    std::vector<bool> system(inventory.disks.size(), false);
    for (const DiskArrayInfo &a : inventory.arrays) {
        if (!ArrayHoldsSystem(handle, a)) {
            continue;
        }
        for (int id : MemberSlots(a)) {
            // Empty slots are -1, and an id may lie beyond the inventory, so both ends are checked
            // before the id is used as an index.
            if (id >= 0 && static_cast<std::size_t>(id) < system.size()) {
                system[static_cast<std::size_t>(id)] = true;
            }
        }
    }
    std::vector<DiskView> rows;
    for (const PhysicalDiskInfo &disk : inventory.disks) {
        if (!IsValidPhysicalDisk(disk)) {
            continue;
        }
        DiskView v = ReadDiskView(handle, disk);
        v.controller = controller;
        v.available = free.IsFreeNonSystem(v.id) && !(v.statusBits & kDiskFailed);
        v.memberState = MemberState(inventory, v.id);
        v.formerOf = FormerArrayName(inventory, v.statusBits);
        // Needs both the member state and the status set above. An empty member state compares
        // unequal to "stale", so a free disk is left as it is.
        if (v.memberState == "stale" && v.status == "Normal") {
            v.status = "Stale";
        }
        // There are two ways to be a system disk: being free but left out of the non-system free
        // list, or belonging to an array that holds the system.
        v.system = (free.IsFree(v.id) && !free.IsFreeNonSystem(v.id)) ||
                   (v.id < system.size() && system[v.id]);
        rows.push_back(v);
    }
    return rows;
}

// Turns each listed array into a row. Skipped records still count in `position`: if the middle one
// of three is not listed, the rows have positions 0 and 2. `tasks` is read by that same position,
// so it must come from the same inventory.
std::vector<ArrayView> GatherArrays(ControllerHandle handle, int controller,
                                    const Inventory &inventory) {
    const auto tasks = ArrayTasks(inventory);
    std::vector<ArrayView> rows;
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        const DiskArrayInfo &a = inventory.arrays[i];
        if (!IsListedArray(a)) {
            continue;
        }
        ArrayView v;
        v.controller = controller;
        v.index = a.ArrayId;
        v.position = i;
        v.arrayId = a.ArrayId;
        v.name = FieldText(a.Name, sizeof a.Name);
        v.raidType = a.RaidType;
        v.level = LevelText(a.RaidType);
        v.sizeSectors = a.SizeSectors;
        v.blockCode = BlockCode(a);
        char text[16] = {};
        if (v.blockCode) {
            GetBlockSizeTypeString(static_cast<std::uint8_t>(*v.blockCode), text);
        }
        // `text` is filled only when there is a block code; otherwise the dash stands in for it.
        v.block = v.blockCode ? text : "-";
        v.state = a.State;
        v.members = MemberSlots(a);
        for (int id : v.members) {
            v.current.push_back(IsCurrentMember(inventory, id));
        }
        v.present = a.PresentMemberCount;
        v.task = tasks[i];
        // When no progress query reports the array but its own record names a task, that task is
        // still shown, without a percentage. HealthAdvice then also stays silent for it.
        if (!v.task && a.TaskKind != 0) {
            v.task = TaskView{a.TaskKind, std::nullopt};
        }
        v.system = ArrayHoldsSystem(handle, a);
        v.health = ArrayHealth(inventory, a);
        for (std::size_t s = 0; s < v.members.size(); ++s) {
            // The slot is tested for a member first, so an empty slot is not stale; it counts as
            // missing instead. One entry is pushed per slot to keep `stale` parallel to `members`.
            v.stale.push_back(v.members[s] >= 0 &&
                              SlotIsStale(inventory, a, static_cast<unsigned>(s)));
        }
        rows.push_back(v);
    }
    return rows;
}

std::string TaskText(const std::optional<TaskView> &task) {
    if (!task) {
        return "-";
    }
    if (!task->percent) {
        return TaskWord(task->kind);
    }
    // The shown value is capped, so a reported 137 reads "100%". The JSON passes the library's
    // number on unchanged.
    return fmt::format("{} {}%", TaskWord(task->kind),
                       std::min<std::uint32_t>(*task->percent, 100));
}

// The order of the tests decides which advice is given. A failed array is handled before any
// rebuild is proposed, and a missing member comes before a stale one, so an array with both is
// first told to fill the empty slot.
std::string HealthAdvice(const ArrayView &r, bool several) {
    if (r.health.health == Health::Ok || r.task) {
        return "";
    }
    // Ends in a space because it is pasted straight before the subcommand; when empty it leaves no
    // gap in the command.
    const std::string where = several ? fmt::format("--controller {} ", r.controller) : "";
    const std::string array = TypedArray({r.index, Cp1252ToUtf8(r.name)});
    const bool mirror = r.raidType == TKRAID_TYPE_RAID1 || r.raidType == TKRAID_TYPE_RAID10;
    if (r.health.health == Health::Failed) {
        return FailedAdvice(r.health);
    }
    if (r.health.missing > 0) {
        return fmt::format("`tkraid {}rebuild {} --disk N` puts a free disk in the missing "
                           "member's place",
                           where, array);
    }
    // Mirrors are also sent to resync when no single member is stale but the array's state asks
    // for it.
    if (mirror && (r.health.stale > 0 || r.state == TKRAID_STATE_NEEDS_RESYNC)) {
        return fmt::format("`tkraid {}resync {}` brings the members back in step", where, array);
    }
    // RAID 5 recomputes a stale member's data in place from the others.
    for (std::size_t s = 0; r.raidType == TKRAID_TYPE_RAID5 && s < r.stale.size(); ++s) {
        // Only a single stale member can be recomputed, as the others must supply the data. With
        // members 4, 5, 6 and just the second slot stale, the command names disk 5; with two stale
        // slots no advice is given.
        if (r.stale[s] && r.health.stale == 1) {
            return fmt::format("`tkraid {}rebuild {} --disk {}` brings the stale member up to date",
                               where, array, r.members[s]);
        }
    }
    return "";
}

// Negative values are markers and are not printed as numbers: "-" for a controller without an
// index, "?" for counts that could not be read.
std::string RenderControllers(const std::vector<ControllerView> &rows) {
    if (rows.empty()) {
        return "No RAID controller found.\n";
    }
    Table t{{"#", "RAID TOOL", "WINDOW", "DISKS", "ARRAYS"}, {true, false, false, true, true}, {}};
    for (const auto &r : rows) {
        t.rows.push_back({r.index >= 0 ? std::to_string(r.index) : "-",
                          r.supportsTool ? "supported" : "not supported",
                          fmt::format("{} ({})", r.windowStatus, r.windowValue),
                          r.disks < 0 ? "?" : std::to_string(r.disks),
                          r.arrays < 0 ? "?" : std::to_string(r.arrays)});
    }
    return t.Render();
}

std::string RenderDisks(const std::vector<DiskView> &rows, std::size_t width) {
    if (rows.empty()) {
        return "No disks.\n";
    }
    // Channel and position share a column so that the model fits 80 columns.
    Table t{{"ID", "CHANNEL", "KIND", "MODEL", "SIZE", "STATUS", "ARRAY", "FREE"},
            {false, false, false, false, true, false, false, true},
            {},
            3};
    const bool anySystem = AnySystem(rows);
    for (const auto &r : rows) {
        // The number is padded to two places before the mark, so 3 and 12 line up. In the ARRAY
        // column a current array name takes precedence over a former membership.
        t.rows.push_back({fmt::format("{:>2}{}", r.id, SystemMark(rows, r)),
                          fmt::format("{} {}", r.channel, r.position), r.kind, DisplayText(r.model),
                          HumanSize(r.capacitySectors), r.status,
                          r.arrayName  ? DisplayText(*r.arrayName)
                          : r.formerOf ? "former member of " + DisplayText(*r.formerOf)
                                       : "-",
                          r.freeSectors ? HumanSize(r.freeSectors) : "-"});
    }
    std::string out = t.Render(width);
    if (anySystem) {
        out += "* holds the running system\n";
    }
    return out;
}

// Renders the table, then the legends for the marks that occur, then one line of advice for each
// array that has any. NAME is the column cut when lines are too long; the advice lines are not cut
// to `width`, so the commands in them stay complete.
std::string RenderArrays(const std::vector<ArrayView> &rows, std::size_t width) {
    if (rows.empty()) {
        return "No arrays.\n";
    }
    Table t{{" #", "NAME", "LEVEL", "SIZE", "BLOCK", "HEALTH", "STATE", "MEMBERS", "TASK"},
            {false, false, false, true, true, false, false, false, false},
            {},
            1};
    const bool anySystem = AnySystem(rows);
    bool anyStale = false;
    for (const auto &r : rows) {
        std::string members;
        for (std::size_t s = 0; s < r.members.size(); ++s) {
            const int id = r.members[s];
            const bool stale = s < r.stale.size() && r.stale[s];
            anyStale = anyStale || stale;
            // Slots appear in order: members 0, none and 2 with the last one stale give "0,-,2!".
            // Every slot adds at least one character, so an empty string reliably means the first
            // slot.
            members += (members.empty() ? "" : ",") +
                       (id < 0 ? std::string("-") : std::to_string(id)) + (stale ? "!" : "");
        }
        t.rows.push_back({fmt::format("{:>2}{}", r.index, SystemMark(rows, r)), DisplayText(r.name),
                          r.level, HumanSize(r.sizeSectors), r.block, HealthWord(r.health.health),
                          StateWord(r.state), members, TaskText(r.task)});
    }
    std::string out = t.Render(width);
    if (anySystem) {
        out += "* holds the running system\n";
    }
    if (anyStale) {
        out += "! stale: the member's data is out of date\n";
    }
    // Controllers are numbered from 0, so a row with a higher number shows that there is more than
    // one and that the commands must name theirs.
    const bool several =
        std::any_of(rows.begin(), rows.end(), [](const ArrayView &r) { return r.controller > 0; });
    for (const auto &r : rows) {
        if (const std::string advice = HealthAdvice(r, several); !advice.empty()) {
            // Advice is empty for healthy arrays, so whatever is not failed here can be called
            // degraded.
            out += fmt::format("array {} \"{}\" {}: {}.\n", r.index, DisplayText(r.name),
                               r.health.health == Health::Failed ? "has failed" : "is degraded",
                               advice);
        }
    }
    return out;
}

// A default-constructed Json is null, so the -1 markers never reach the reader of the output as
// numbers.
Json ToJson(const ControllerView &r) {
    return Json{{"index", r.index >= 0 ? Json(r.index) : Json()},
                {"supports_raid_tool", r.supportsTool},
                {"window_status", r.windowStatus},
                {"window_value", r.windowValue},
                {"disks", r.disks >= 0 ? Json(r.disks) : Json()},
                {"arrays", r.arrays >= 0 ? Json(r.arrays) : Json()}};
}

// JSON text has to be UTF-8, while names are stored in the Windows code page, so they are
// converted. `array_hex` carries the stored bytes as well, for callers that need the exact name.
// The key order written here is the order in the output, because Json is an ordered type.
Json ToJson(const DiskView &r) {
    return Json{{"controller", r.controller},
                {"id", r.id},
                {"channel", r.channel},
                {"position", r.position},
                {"kind", r.kind},
                {"model", Cp1252ToUtf8(r.model)},
                {"serial", Cp1252ToUtf8(r.serial)},
                {"capacity_sectors", r.capacitySectors},
                {"capacity_gb", r.capacityGb},
                {"status", r.status},
                {"status_bits", r.statusBits},
                {"failed", (r.statusBits & kDiskFailed) != 0},
                {"member_state", r.memberState ? Json(*r.memberState) : Json()},
                {"array", r.arrayName ? Json(Cp1252ToUtf8(*r.arrayName)) : Json()},
                {"array_hex", r.arrayName ? Json(HexBytes(*r.arrayName)) : Json()},
                {"array_raid_type", r.arrayType ? Json(*r.arrayType) : Json()},
                {"former_member_of", r.formerOf ? Json(Cp1252ToUtf8(*r.formerOf)) : Json()},
                {"free_sectors", r.freeSectors},
                {"available", r.available},
                {"system", r.system}};
}

// `members` and `current_members` are filled in step, one entry per slot with null for an empty
// one, so the same position refers to the same slot in both.
Json ToJson(const ArrayView &r) {
    Json members = Json::array(), current = Json::array();
    for (std::size_t s = 0; s < r.members.size(); ++s) {
        members.push_back(r.members[s] < 0 ? Json() : Json(r.members[s]));
        current.push_back(r.members[s] < 0 ? Json() : Json(s < r.current.size() && r.current[s]));
    }
    // Stays null when the array has no task; a task without a known percentage is an object whose
    // `percent` is null.
    Json task;
    if (r.task) {
        task = Json{{"kind", r.task->kind},
                    {"name", TaskWord(r.task->kind)},
                    {"percent", r.task->percent ? Json(*r.task->percent) : Json()}};
    }
    // `block_size` is null without a block code, so the "-" used in the table does not leak into
    // the data.
    return Json{{"controller", r.controller},
                {"index", r.index},
                {"array_id", r.arrayId},
                {"name", Cp1252ToUtf8(r.name)},
                {"name_hex", HexBytes(r.name)},
                {"raid_type", r.raidType},
                {"level", r.level},
                {"size_sectors", r.sizeSectors},
                {"block_size_code", r.blockCode ? Json(*r.blockCode) : Json()},
                {"block_size", r.blockCode ? Json(r.block) : Json()},
                {"state", r.state},
                {"state_name", StateWord(r.state)},
                {"members", members},
                {"current_members", current},
                {"present_members", r.present},
                {"task", task},
                {"system", r.system},
                {"health", HealthWord(r.health.health)},
                {"health_reason", r.health.why.empty() ? Json() : Json(r.health.why)}};
}

} // namespace tkraid
