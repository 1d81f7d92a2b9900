/*
 * Brings the mirror members of RAID 1 and RAID 10 arrays back in step by copying one disk of a
 * pair onto the other. resync_needed builds the list of pairs from the library's check plus RAID
 * 10 pairs worked out here; that list is then printed, or run through run_one pair by pair. Naming
 * an array takes its guard once for the whole run, while the run over the covered controllers
 * takes a guard for each pair. After new copies the inventory is read again to see whether the
 * arrays are still marked.
 */
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "array_guard.h"
#include "commands.h"
#include "format.h"
#include "resume_pair.h"
#include "table.h"
#include "views.h"

namespace tkraid {

namespace {

struct ResyncOptions {
    std::string array;
    std::optional<unsigned> disk;
    bool resume = false;
    bool checkOnly = false;
};

// One copy to make. The index counts within the inventory of its own controller, so the two belong
// together; a RAID 10 array can have several entries.
struct ResyncEntry {
    int controller = 0;
    std::size_t index = 0;
    unsigned source = 0;
    unsigned target = 0;
};

using Inventories = std::map<int, Inventory>; // by controller

// Room for every mirror pair of every array a controller can show.
constexpr std::size_t kRoom = 14 * 7;

bool listed(const std::vector<ResyncEntry> &entries, std::size_t index) {
    return std::any_of(entries.begin(), entries.end(),
                       [index](const ResyncEntry &e) { return e.index == index; });
}

// The library's check looks at RAID 1 only for a mirror marked as needing a
// resync: a RAID 10 array in that state has each mirror pair copied, the
// even slot onto the odd one.
void add_raid10_pairs(const Inventory &inventory, int controller,
                      std::vector<ResyncEntry> &entries) {
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        const DiskArrayInfo &a = inventory.arrays[i];
        // Takes complete RAID 10 arrays in state 2 with no task recorded. A missing member calls
        // for a rebuild instead, and arrays the library has already reported are left out so that
        // a pair is not copied twice.
        if (!is_listed_array(a) || a.RaidType != TKRAID_TYPE_RAID10 || a.State != 2 ||
            a.TaskKind != 0 || a.PresentMemberCount != a.MemberCount || listed(entries, i)) {
            continue;
        }
        const std::vector<int> slots = member_slots(a);
        // Slots holding disks 4, 5, 6 and 7 give the copies 4 onto 5 and 6 onto 7. The bound q + 1
        // keeps an odd last slot from reading past the end, and a pair with an empty slot is
        // skipped.
        for (std::size_t q = 0; q + 1 < slots.size(); q += 2) {
            if (slots[q] >= 0 && slots[q + 1] >= 0) {
                entries.push_back({controller, i, static_cast<unsigned>(slots[q]),
                                   static_cast<unsigned>(slots[q + 1])});
            }
        }
    }
}

std::vector<ResyncEntry> resync_needed(ControllerHandle h, int controller,
                                       const Inventory &inventory) {
    std::vector<ResyncEntry> entries;
    // Both modes are asked and their results joined; a mode whose call returns false adds nothing.
    // The buffers start from zero for each mode.
    for (int mode : {0, 1}) {
        std::array<int, kRoom> indexes{}, sources{}, targets{};
        std::uint8_t count = 0;
        if (!CheckRaidResyncNeeded(h, indexes.data(), sources.data(), targets.data(), &count,
                                   mode)) {
            continue;
        }
        // count is one byte and can hold 255, while the buffers have 14 * 7 = 98 places, so both
        // limits apply.
        for (std::size_t k = 0; k < count && k < kRoom; ++k) {
            // A negative index would turn into a huge unsigned one and be used to reach into the
            // array list.
            if (indexes[k] >= 0) {
                entries.push_back({controller, static_cast<std::size_t>(indexes[k]),
                                   static_cast<unsigned>(sources[k]),
                                   static_cast<unsigned>(targets[k])});
            }
        }
    }
    add_raid10_pairs(inventory, controller, entries);
    return entries;
}

// Prints JSON or text and returns 0 either way. The entries' indexes must come from these same
// inventories; several decides the CTRL column and has no effect on JSON, which names the
// controller in every item.
int list_entries(const Context &context, const Inventories &inventories,
                 const std::vector<ResyncEntry> &entries, bool several) {
    if (context.json) {
        Json list = Json::array();
        for (const auto &e : entries) {
            const DiskArrayInfo &a = inventories.at(e.controller).arrays[e.index];
            // The raw bytes feed both fields: a readable UTF-8 name and a hex form that keeps the
            // bytes as they are stored.
            const std::string name = field_text(a.Name, sizeof a.Name);
            list.push_back(Json{{"controller", e.controller},
                                {"index", e.index},
                                {"name", cp1252_to_utf8(name)},
                                {"name_hex", hex_bytes(name)},
                                {"source", e.source},
                                {"target", e.target},
                                {"state", a.State}});
        }
        fmt::print(context.out, "{}\n", Json{{"schema", 1}, {"resync", list}}.dump(2));
        return 0;
    }
    if (entries.empty()) {
        fmt::print(context.out, "No array needs resynchronising.\n");
        return 0;
    }
    Table t{{"CTRL", "#", "NAME", "STATE", "FROM", "TO"},
            {true, true, false, false, true, true},
            {},
            2};
    for (const auto &e : entries) {
        const DiskArrayInfo &a = inventories.at(e.controller).arrays[e.index];
        t.rows.push_back({std::to_string(e.controller), std::to_string(e.index), array_name(a),
                          state_word(a.State), std::to_string(e.source), std::to_string(e.target)});
    }
    // Dropping CTRL has to be done in headers, alignment and rows alike. NAME moves from column 2
    // to column 1, so shrinkColumn moves with it.
    if (!several) {
        t.headers.erase(t.headers.begin());
        t.rightAligned.erase(t.rightAligned.begin());
        t.shrinkColumn = 1;
        for (auto &row : t.rows) {
            row.erase(row.begin());
        }
    }
    fmt::print(context.out, "{}", t.render());
    return 0;
}

// Takes the array's guard unless the caller holds it already.
void run_one(const Context &context, ControllerHandle h, const ResyncEntry &e, int resume,
             bool guarded) {
    // Declared outside the if so that the guard lasts until the copy has ended and been checked.
    std::optional<WorkGuard> guard;
    if (!guarded) {
        // Read once to name the array for the guard, then again below once the guard is held, so
        // the copy works from the current record. at throws if the index no longer exists.
        const DiskArrayInfo listed = read_inventory(h).arrays.at(e.index);
        guard = guard_work(array_ref(context, listed), "resynchronising",
                           fmt::format("array {} \"{}\"", e.index, array_name(listed)));
    }
    const DiskArrayInfo array = read_inventory(h).arrays.at(e.index);
    fmt::print(context.out, "Resynchronising array {} \"{}\": disk {} onto disk {}.\n", e.index,
               array_name(array), e.source, e.target);
    std::fflush(context.out);
    const int done = run_with_progress(
        context, TKRAID_TASK_RESYNC, member_length(array) * 512, [&](const char *title) {
            return ResynchronizeRaid(h, &array, static_cast<int>(e.source),
                                     static_cast<int>(e.target), title, resume) >= 0;
        });
    if (!done) {
        check_finished(context, h, array_name(array), "resync");
    }
}

// After the copies: an array still marked is not reported as done.
void check_in_step(ControllerHandle h, const std::string &name) {
    for (const DiskArrayInfo &a : read_inventory(h).arrays) {
        if (is_listed_array(a) && array_name(a) == name && a.State == 2) {
            throw Failure(fmt::format("array \"{}\" was copied, but the controller still marks it "
                                      "as needing a resync.",
                                      name));
        }
    }
}

// Continues one copy under the guard held by named, which must therefore outlive the call. The
// task recorded on the array has to be a resync.
int resume_resync(const Context &context, ControllerHandle h, const GuardedArray &named,
                  const ResyncOptions &o) {
    const std::size_t index = named.index;
    const DiskArrayInfo &array = named.array();
    if (array.TaskKind != TKRAID_TASK_RESYNC) {
        throw Failure(fmt::format("array {} has no unfinished resync.", index));
    }
    std::optional<CopyPair> pair;
    // The first pair the check gives for this array wins; resume_pair, with the --disk value, is
    // the fallback when there is none.
    for (const auto &e : resync_needed(h, context.controller, named.inventory)) {
        if (e.index == index && !pair) {
            pair = CopyPair{e.source, e.target};
        }
    }
    if (!pair) {
        pair = resume_pair(named.inventory, array, o.disk);
    }
    if (!pair) {
        throw Failure(fmt::format(
            "cannot tell which member of array {} to copy onto; name it with --disk N.", index));
    }
    // 1 asks the library to continue, and true says that the guard is already held, so run_one
    // does not try to take it a second time.
    run_one(context, h, {context.controller, index, pair->source, pair->target}, 1, true);
    fmt::print(context.out, "Array {} is in step again.\n", index);
    return 0;
}

// Mirrors only: other levels are refused as `init` refuses a mirror.
void check_level(std::size_t index, const DiskArrayInfo &array) {
    const unsigned type = array.RaidType;
    if (type == TKRAID_TYPE_RAID1 || type == TKRAID_TYPE_RAID10) {
        return;
    }
    if (type == TKRAID_TYPE_RAID5) {
        throw Failure(fmt::format("array {} is RAID 5: its parity is made with `tkraid init` and a "
                                  "member out of date is rebuilt with `tkraid rebuild`.",
                                  index));
    }
    throw Failure(fmt::format("array {} is {}: only RAID 1 and RAID 10 arrays have mirror members "
                              "to resynchronise.",
                              index, level_word(type)));
}

int resync_named(Context &context, const Controllers &controllers, const ResyncOptions &o) {
    ControllerHandle h = controllers.pick_for_array(context, o.array);
    // Checking reads and prints without taking the guard, since it starts no work on the array.
    if (o.checkOnly) {
        Inventories inventories{{context.controller, read_inventory(h)}};
        const std::size_t index = find_array(inventories[context.controller], o.array);
        auto entries = resync_needed(h, context.controller, inventories[context.controller]);
        std::erase_if(entries, [index](const ResyncEntry &e) { return e.index != index; });
        return list_entries(context, inventories, entries, context.severalControllers);
    }
    const GuardedArray named = guard_array(context, h, o.array, "resynchronising");
    if (o.resume) {
        return resume_resync(context, h, named, o);
    }
    check_level(named.index, named.array());
    auto entries = resync_needed(h, context.controller, named.inventory);
    std::erase_if(entries, [&](const ResyncEntry &e) { return e.index != named.index; });
    // A marked array without a known pair must not fall through to the next test, which would
    // report that nothing needs doing.
    if (entries.empty() && named.array().State == 2) {
        throw Failure(fmt::format("array {} is marked as needing a resync, but no member to copy "
                                  "from can be told; nothing was done.",
                                  named.index));
    }
    if (entries.empty()) {
        fmt::print(context.out, "Array {} does not need resynchronising.\n", named.index);
        return 0;
    }
    for (const auto &e : entries) {
        run_one(context, h, e, 0, true);
    }
    // Done once after the last pair, as a RAID 10 array may stay marked until its pairs are all
    // copied.
    check_in_step(h, array_name(named.array()));
    fmt::print(context.out, "Resynchronised {} array pair{}.\n", entries.size(),
               entries.size() == 1 ? "" : "s");
    return 0;
}

int resync_arrays(const Context &given, const ResyncOptions &o) {
    Context context = given;
    Controllers controllers;
    if (!o.array.empty()) {
        return resync_named(context, controllers, o);
    }
    if (o.resume) {
        throw Failure("name the array whose resync to continue.");
    }
    // Counts the controllers found, not those covered, so the CTRL column shows even when one was
    // selected.
    const bool several = controllers.handles().size() > 1;
    Inventories inventories;
    std::vector<ResyncEntry> entries;
    for (int c : controllers.covered(context)) {
        ControllerHandle h = controllers.handles()[static_cast<std::size_t>(c)];
        inventories[c] = read_inventory(h);
        auto more = resync_needed(h, c, inventories[c]);
        entries.insert(entries.end(), more.begin(), more.end());
    }
    if (o.checkOnly || entries.empty()) {
        return list_entries(context, inventories, entries, several);
    }
    // A set, so an array with two copied pairs is checked once. Names come from the inventory read
    // before the copies.
    std::set<std::pair<int, std::string>> touched;
    for (const auto &e : entries) {
        // The shared context may name another controller, so each pair runs with a copy set to its
        // own.
        Context here = context;
        here.controller = e.controller;
        here.severalControllers = several;
        ControllerHandle h = controllers.handles()[static_cast<std::size_t>(e.controller)];
        run_one(here, h, e, 0, false);
        touched.insert({e.controller, array_name(inventories[e.controller].arrays[e.index])});
    }
    for (const auto &[c, name] : touched) {
        check_in_step(controllers.handles()[static_cast<std::size_t>(c)], name);
    }
    fmt::print(context.out, "Resynchronised {} array pair{}.\n", entries.size(),
               entries.size() == 1 ? "" : "s");
    return 0;
}

} // namespace

void register_resync(CommandTable &table) {
    auto o = std::make_shared<ResyncOptions>();
    CLI::App *s = table.add(
        "resync", "Bring mirror members that differ back in step",
        [o](const Context &context) { return resync_arrays(context, *o); },
        [o, &table] {
            // table is captured by reference and must still exist when this runs. JSON goes with
            // listing, as a run that copies prints plain text.
            return table.json() && !o->checkOnly ? "resync: --json goes with --check" : "";
        });
    s->add_option("ARRAY", o->array, "Only this array (number or name)");
    s->add_flag("--check", o->checkOnly, "Only list what needs resynchronising");
    table.add_json_flag(s, "With --check: print JSON");
    s->add_option("--disk", o->disk, "With --resume: the member being copied onto")->type_name("N");
    s->add_flag("--resume", o->resume, "Continue an interrupted resync of ARRAY");
}

} // namespace tkraid
