/*
 * Finds mirror members that are out of step and copies one onto the other, a pair at a time. A
 * request lists the pairs, continues an interrupted copy, keeps the copy on a chosen disk, or
 * copies the pairs reported for one array or for the covered controllers. Work is passed around as
 * entries of controller, array position, source disk and target disk, and the copying paths hand
 * these to RunOne. A position counts in one controller's inventory, so an entry has meaning only
 * beside that inventory. After an ordinary run the state is read again, and an array still marked
 * is an error.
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
#include "members.h"
#include "table.h"
#include "views.h"

namespace tkraid {

namespace {

struct ResyncOptions {
    std::string array;
    // Read only when resuming, as a hint for the case that the controller's own check names no
    // pair.
    std::optional<unsigned> disk;
    std::optional<unsigned> from; // the member whose copy to trust
    bool resume = false;
    bool checkOnly = false;
};

// One copy to make: disk source is read and disk target is overwritten. index is the array's
// position in the inventory, not its ArrayId, while source and target are disk numbers, not slots.
struct ResyncEntry {
    int controller = 0;
    std::size_t index = 0;
    unsigned source = 0;
    unsigned target = 0;
};

using Inventories = std::map<int, Inventory>; // by controller

// Room for every mirror pair of every array a controller can show.
constexpr std::size_t kRoom = 14 * 7;

// Compares positions alone, so the entries must belong to one controller. That holds for
// AddRaid10Pairs, because ResyncNeeded starts each call with an empty list.
bool Listed(const std::vector<ResyncEntry> &entries, std::size_t index) {
    return std::any_of(entries.begin(), entries.end(),
                       [index](const ResyncEntry &e) { return e.index == index; });
}

// The library's check looks at RAID 1 only for a mirror marked as needing a
// resync: a RAID 10 array in that state has each mirror pair copied, the
// even slot onto the odd one.
void AddRaid10Pairs(const Inventory &inventory, int controller, std::vector<ResyncEntry> &entries) {
    for (std::size_t i = 0; i < inventory.arrays.size(); ++i) {
        const DiskArrayInfo &a = inventory.arrays[i];
        // Arrays with a task pending or a member absent are passed over, and so are those the
        // library has already reported, whose pairs would otherwise be copied twice.
        if (!IsListedArray(a) || a.RaidType != TKRAID_TYPE_RAID10 ||
            a.State != TKRAID_STATE_NEEDS_RESYNC || a.TaskKind != 0 ||
            a.PresentMemberCount != a.MemberCount || Listed(entries, i)) {
            continue;
        }
        const std::vector<int> slots = MemberSlots(a);
        // Slots pair up as 0 with 1 and 2 with 3: disks 3, 5, 1, 4 give 3 onto 5 and 1 onto 4. The
        // bound on q + 1 drops an odd slot at the end, and a pair with an empty side is skipped.
        for (std::size_t q = 0; q + 1 < slots.size(); q += 2) {
            if (slots[q] >= 0 && slots[q + 1] >= 0) {
                entries.push_back({controller, i, static_cast<unsigned>(slots[q]),
                                   static_cast<unsigned>(slots[q + 1])});
            }
        }
    }
}

std::vector<ResyncEntry> ResyncNeeded(ControllerHandle h, int controller,
                                      const Inventory &inventory) {
    std::vector<ResyncEntry> entries;
    // The library is asked once per mode and the findings are joined in that order. A mode whose
    // call returns 0 adds nothing, and the other is still asked.
    for (int mode : {0, 1}) {
        std::array<int, kRoom> indexes{}, sources{}, targets{};
        std::uint8_t count = 0;
        if (!CheckRaidResyncNeeded(h, indexes.data(), sources.data(), targets.data(), &count,
                                   mode)) {
            continue;
        }
        // count can be as high as 255 while the arrays hold 14 * 7 = 98 entries, so the loop stops
        // at whichever is smaller.
        for (std::size_t k = 0; k < count && k < kRoom; ++k) {
            // A negative index would become a huge position in the cast to size_t.
            if (indexes[k] >= 0) {
                entries.push_back({controller, static_cast<std::size_t>(indexes[k]),
                                   static_cast<unsigned>(sources[k]),
                                   static_cast<unsigned>(targets[k])});
            }
        }
    }
    // Runs last, because it leaves out arrays that already have an entry.
    AddRaid10Pairs(inventory, controller, entries);
    return entries;
}

// Copies nothing and returns 0 whether or not there are entries, so a script has to read the
// output to learn if a resync is needed. In JSON an empty result is an empty list, not a sentence.
int ListEntries(const Context &context, const Inventories &inventories,
                const std::vector<ResyncEntry> &entries, bool several) {
    if (context.json) {
        Json list = Json::array();
        for (const auto &e : entries) {
            // at() throws for an unknown controller; both callers store the inventory under its
            // number before they collect entries.
            const DiskArrayInfo &a = inventories.at(e.controller).arrays[e.index];
            // The name goes out twice: converted from code page 1252 for reading, and as hex of
            // the raw bytes for an exact match.
            const std::string name = FieldText(a.Name, sizeof a.Name);
            list.push_back(Json{{"controller", e.controller},
                                {"index", a.ArrayId},
                                {"name", Cp1252ToUtf8(name)},
                                {"name_hex", HexBytes(name)},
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
        t.rows.push_back({std::to_string(e.controller), std::to_string(a.ArrayId), ArrayName(a),
                          StateWord(a.State), std::to_string(e.source), std::to_string(e.target)});
    }
    // With one controller the CTRL column goes from the headers, the alignment and the rows alike,
    // which must stay equally long. NAME moves from position 2 to 1, and shrinkColumn follows it.
    if (!several) {
        t.headers.erase(t.headers.begin());
        t.rightAligned.erase(t.rightAligned.begin());
        t.shrinkColumn = 1;
        for (auto &row : t.rows) {
            row.erase(row.begin());
        }
    }
    fmt::print(context.out, "{}", t.Render());
    return 0;
}

// Takes the array's guard unless the caller holds it already.
void RunOne(const Context &context, ControllerHandle h, const ResyncEntry &e, int resume,
            bool guarded) {
    // Declared outside the branch so that a guard taken there lasts until the copy has ended.
    std::optional<WorkGuard> guard;
    if (!guarded) {
        // This first read serves to name the array for the guard; at() throws if the position does
        // not exist.
        const DiskArrayInfo listed = ReadInventory(h).arrays.at(e.index);
        guard = GuardWork(MakeArrayRef(context, listed), "resynchronising",
                          fmt::format("array {} \"{}\"", listed.ArrayId, ArrayName(listed)));
    }
    // Read again with the guard held, since the record may have changed before it was taken. This
    // later record is the one handed to the library.
    const DiskArrayInfo array = ReadInventory(h).arrays.at(e.index);
    fmt::print(context.out, "Resynchronising array {} \"{}\": disk {} onto disk {}.\n",
               array.ArrayId, ArrayName(array), e.source, e.target);
    // Pushes the line out before the long copy starts; buffered output to a pipe or file would
    // show it late.
    std::fflush(context.out);
    // Progress is measured against the length of one member, not the whole array, as one run
    // copies one disk onto another. Multiplying by 512 turns sectors into bytes: 2097152 sectors
    // are 1073741824 bytes.
    const int done = RunWithProgress(
        context, TKRAID_TASK_RESYNC, ArrayMemberLength(array) * 512,
        StopNoticeFor(context, array, TKRAID_TASK_RESYNC), [&](const char *title) {
            // The result is reduced to yes or no: negative is failure, zero and above success.
            // resume is 1 from ResumeResync and 0 from the other callers.
            return ResynchronizeRaid(h, &array, static_cast<int>(e.source),
                                     static_cast<int>(e.target), title, resume) >= 0;
        });
    // When the run does not report success, CheckFinished has the last word: if it returns without
    // throwing, the callers carry on as after a finished copy.
    if (!done) {
        CheckFinished(context, h, ArrayName(array), "resync");
    }
}

// After the copies: an array still marked is not reported as done.
void CheckInStep(ControllerHandle h, const std::string &name) {
    // Matches by name in a fresh inventory, not by position. An array that no longer appears under
    // that name passes, since only one still marked is refused.
    for (const DiskArrayInfo &a : ReadInventory(h).arrays) {
        if (IsListedArray(a) && ArrayName(a) == name && a.State == TKRAID_STATE_NEEDS_RESYNC) {
            throw Failure(fmt::format("array \"{}\" was copied, but the controller still marks it "
                                      "as needing a resync.",
                                      name));
        }
    }
}

int ResumeResync(const Context &context, ControllerHandle h, const GuardedArray &named,
                 const ResyncOptions &o) {
    const std::size_t index = named.index;
    const DiskArrayInfo &array = named.Array();
    const unsigned number = array.ArrayId;
    // Another kind of unfinished work is refused here, before a pair is looked for.
    if (array.TaskKind != TKRAID_TASK_RESYNC) {
        throw Failure(fmt::format("array {} has no unfinished resync.", number));
    }
    // The controller's own check is asked first, and the first pair it gives for this array is
    // taken. ResumePair, with the disk from --disk, is tried only when that yields nothing.
    std::optional<CopyPair> pair;
    for (const auto &e : ResyncNeeded(h, context.controller, named.inventory)) {
        if (e.index == index && !pair) {
            pair = CopyPair{e.source, e.target};
        }
    }
    if (!pair) {
        pair = ResumePair(named.inventory, array, o.disk);
    }
    if (!pair) {
        throw Failure(fmt::format(
            "cannot tell which member of array {} to copy onto; name it with --disk N.", number));
    }
    // The last argument says that the guard is already held, through named, so RunOne does not
    // take one.
    RunOne(context, h, {context.controller, index, pair->source, pair->target}, 1, true);
    fmt::print(context.out, "Array {} is in step again.\n", number);
    return 0;
}

// Mirrors only: other levels are refused as `init` refuses a mirror.
void CheckLevel(const DiskArrayInfo &array) {
    const unsigned type = array.RaidType;
    if (type == TKRAID_TYPE_RAID1 || type == TKRAID_TYPE_RAID10) {
        return;
    }
    if (type == TKRAID_TYPE_RAID5) {
        throw Failure(fmt::format("array {} is RAID 5: its parity is made with `tkraid init` and a "
                                  "member out of date is rebuilt with `tkraid rebuild`.",
                                  array.ArrayId));
    }
    throw Failure(fmt::format("array {} is {}: only RAID 1 and RAID 10 arrays have mirror members "
                              "to resynchronise.",
                              array.ArrayId, LevelWord(type)));
}

// The member of `source`'s mirror that a resync from it copies onto: the
// other member of a RAID 1, the partner in a RAID 10 pair.
std::optional<unsigned> CopyTarget(const DiskArrayInfo &array, unsigned source) {
    const std::vector<int> slots = MemberSlots(array);
    for (std::size_t s = 0; s < slots.size(); ++s) {
        if (slots[s] != static_cast<int>(source)) {
            continue;
        }
        // Flipping the lowest bit pairs slots as 0-1 and 2-3: slot 2 gives 3 and slot 3 gives 2.
        // In a RAID 1, 1 - s swaps 0 and 1; a larger s would wrap round to a huge value, which the
        // range test below turns down.
        const std::size_t partner = array.RaidType == TKRAID_TYPE_RAID10 ? s ^ 1u : 1 - s;
        if (partner < slots.size() && slots[partner] >= 0) {
            return static_cast<unsigned>(slots[partner]);
        }
        // The disk was found but its mirror place is empty, so there is nothing to copy onto.
        return std::nullopt;
    }
    return std::nullopt;
}

// Makes the copy on disk `from` the one the mirror keeps: copied onto its
// partner, whatever the controller marks as current. For members that
// disagree and the controller cannot tell which holds the data wanted.
int ResyncFrom(const Context &context, ControllerHandle h, const GuardedArray &named,
               unsigned from) {
    const DiskArrayInfo &array = named.Array();
    // The level is tested first, because CopyTarget treats whatever is not RAID 10 as a mirror of
    // two.
    CheckLevel(array);
    const std::optional<unsigned> target = CopyTarget(array, from);
    if (!target) {
        throw Failure(fmt::format("disk {} is not a member of array {} with its mirror copy "
                                  "present; `tkraid arrays` shows the members.",
                                  from, array.ArrayId));
    }
    RunOne(context, h, {context.controller, named.index, from, *target}, 0, true);
    fmt::print(context.out, "Array {} now holds the copy of disk {}.\n", array.ArrayId, from);
    return 0;
}

int ResyncNamed(Context &context, const Controllers &controllers, const ResyncOptions &o) {
    ControllerHandle h = controllers.PickForArray(context, o.array);
    // Listing writes nothing, so it works on a plain read of the inventory and takes no guard.
    if (o.checkOnly) {
        Inventories inventories{{context.controller, ReadInventory(h)}};
        const std::size_t index = FindArray(inventories[context.controller], o.array);
        auto entries = ResyncNeeded(h, context.controller, inventories[context.controller]);
        std::erase_if(entries, [index](const ResyncEntry &e) { return e.index != index; });
        return ListEntries(context, inventories, entries, context.severalControllers);
    }
    // Kept in a local, so the guard spans all pairs copied below.
    const GuardedArray named = GuardArray(context, h, o.array, "resynchronising");
    if (o.resume) {
        return ResumeResync(context, h, named, o);
    }
    // Comes before the controller's findings are consulted: the user's choice of disk holds
    // whether or not a resync is reported.
    if (o.from) {
        return ResyncFrom(context, h, named, *o.from);
    }
    CheckLevel(named.Array());
    auto entries = ResyncNeeded(h, context.controller, named.inventory);
    std::erase_if(entries, [&](const ResyncEntry &e) { return e.index != named.index; });
    // Must precede the plain empty case: for an array that is marked but has no pair, saying that
    // no resync is needed would be false.
    if (entries.empty() && named.Array().State == TKRAID_STATE_NEEDS_RESYNC) {
        throw Failure(fmt::format("array {} is marked as needing a resync, but no member to copy "
                                  "from can be told; nothing was done.",
                                  named.Array().ArrayId));
    }
    if (entries.empty()) {
        fmt::print(context.out, "Array {} does not need resynchronising.\n", named.Array().ArrayId);
        return 0;
    }
    for (const auto &e : entries) {
        RunOne(context, h, e, 0, true);
    }
    // Checked once after the last pair, because a RAID 10 array can have several pairs but has a
    // single state.
    CheckInStep(h, ArrayName(named.Array()));
    fmt::print(context.out, "Resynchronised {} array pair{}.\n", entries.size(),
               entries.size() == 1 ? "" : "s");
    return 0;
}

int ResyncArrays(const Context &given, const ResyncOptions &o) {
    Context context = given;
    Controllers controllers;
    if (!o.array.empty()) {
        return ResyncNamed(context, controllers, o);
    }
    if (o.resume || o.from) {
        throw Failure(o.resume ? "name the array whose resync to continue."
                               : "name the array whose copy on --from to keep.");
    }
    const bool several = controllers.Handles().size() > 1;
    Inventories inventories;
    std::vector<ResyncEntry> entries;
    for (int c : controllers.Covered(context)) {
        // A controller's number is also its position among the handles.
        ControllerHandle h = controllers.Handles()[static_cast<std::size_t>(c)];
        inventories[c] = ReadInventory(h);
        auto more = ResyncNeeded(h, c, inventories[c]);
        entries.insert(entries.end(), more.begin(), more.end());
    }
    // With nothing to copy, ListEntries reports that no array needs a resync, so a request without
    // --check can end here too.
    if (o.checkOnly || entries.empty()) {
        return ListEntries(context, inventories, entries, several);
    }
    // A set, so that an array with several pairs is checked once. The names come from the
    // inventories read before the copies.
    std::set<std::pair<int, std::string>> touched;
    for (const auto &e : entries) {
        // Each entry gets its own context, so that what RunOne builds from it refers to the
        // entry's controller and not to the one the command was started with.
        Context here = context;
        here.controller = e.controller;
        here.severalControllers = several;
        ControllerHandle h = controllers.Handles()[static_cast<std::size_t>(e.controller)];
        // No guard is held on this path, so RunOne takes one for each pair and releases it
        // afterwards. A Failure ends the whole run, and the pairs after it are not copied.
        RunOne(here, h, e, 0, false);
        touched.insert({e.controller, ArrayName(inventories[e.controller].arrays[e.index])});
    }
    for (const auto &[c, name] : touched) {
        CheckInStep(controllers.Handles()[static_cast<std::size_t>(c)], name);
    }
    fmt::print(context.out, "Resynchronised {} array pair{}.\n", entries.size(),
               entries.size() == 1 ? "" : "s");
    return 0;
}

} // namespace

void RegisterResync(CommandTable &table) {
    auto o = std::make_shared<ResyncOptions>();
    // The second callback objects by returning a text. JSON exists only for the list, so --json
    // without --check is turned down before progress lines could mix with it.
    CLI::App *s = table.Add(
        "resync", "Bring mirror members that differ back in step",
        [o](const Context &context) { return ResyncArrays(context, *o); },
        [o, &table] {
            return table.JsonOutput() && !o->checkOnly ? "resync: --json goes with --check" : "";
        });
    s->add_option("ARRAY", o->array, "Only this array (number or name)");
    s->add_flag("--check", o->checkOnly, "Only list what needs resynchronising");
    table.AddJsonFlag(s, "With --check: print JSON");
    s->add_option("--disk", o->disk, "With --resume: the member being copied onto")->type_name("N");
    s->add_flag("--resume", o->resume, "Continue an interrupted resync of ARRAY");
    // The exclusions matter because ResyncNamed tests --check and --resume first and would pass
    // over --from without a word.
    s->add_option("--from", o->from,
                  "Keep the copy on this member of ARRAY and copy it onto its mirror partner, "
                  "even if the controller marks it out of date")
        ->type_name("DISK")
        ->excludes("--resume")
        ->excludes("--check");
}

} // namespace tkraid
