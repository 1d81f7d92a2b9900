#include <array>
#include <memory>
#include <optional>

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

struct ResyncEntry {
    std::size_t index = 0;
    unsigned source = 0;
    unsigned target = 0;
    int mode = 0; // 0: critical with one member out of date; 1: needs resync
};

// Room for every mirror pair of every array a controller can show.
constexpr std::size_t kRoom = 14 * 7;

std::vector<ResyncEntry> resync_needed(ControllerHandle h) {
    std::vector<ResyncEntry> entries;
    for (int mode : {0, 1}) {
        std::array<int, kRoom> indexes{}, sources{}, targets{};
        std::uint8_t count = 0;
        if (!CheckRaidResyncNeeded(h, indexes.data(), sources.data(), targets.data(), &count, mode))
            continue;
        for (std::size_t k = 0; k < count && k < kRoom; ++k)
            if (indexes[k] >= 0)
                entries.push_back({static_cast<std::size_t>(indexes[k]),
                                   static_cast<unsigned>(sources[k]),
                                   static_cast<unsigned>(targets[k]), mode});
    }
    return entries;
}

int list_entries(const Context &context, const Inventory &inventory,
                 const std::vector<ResyncEntry> &entries) {
    if (context.json) {
        Json list = Json::array();
        for (const auto &e : entries)
            list.push_back(
                Json{{"index", e.index},
                     {"name", cp1252_to_utf8(field_text(inventory.arrays[e.index].Name, 16))},
                     {"source", e.source},
                     {"target", e.target},
                     {"state", inventory.arrays[e.index].State}});
        fmt::print(context.out, "{}\n", Json{{"schema", 1}, {"resync", list}}.dump(2));
        return 0;
    }
    if (entries.empty()) {
        fmt::print(context.out, "No array needs resynchronising.\n");
        return 0;
    }
    Table t{{"#", "NAME", "STATE", "FROM", "TO"}, {true, false, false, true, true}, {}, 1};
    for (const auto &e : entries) {
        const DiskArrayInfo &a = inventory.arrays[e.index];
        t.rows.push_back({std::to_string(e.index), array_name(a), state_word(a.State),
                          std::to_string(e.source), std::to_string(e.target)});
    }
    fmt::print(context.out, "{}", t.render());
    return 0;
}

// Takes the array's guard unless the caller holds it already.
void run_one(const Context &context, ControllerHandle h, std::size_t index, const ResyncEntry &e,
             int resume, bool guarded) {
    std::optional<WorkGuard> guard;
    if (!guarded) {
        const DiskArrayInfo listed = read_inventory(h).arrays.at(index);
        guard = guard_work(array_ref(context, listed), "resynchronising",
                           fmt::format("array {} \"{}\"", index, array_name(listed)));
    }
    const DiskArrayInfo array = read_inventory(h).arrays.at(index);
    fmt::print(context.out, "Resynchronising array {} \"{}\": disk {} onto disk {}.\n", index,
               array_name(array), e.source, e.target);
    std::fflush(context.out);
    const int done = run_with_progress(
        context, TKRAID_TASK_RESYNC, member_length(array) * 512, [&](const char *title) {
            return ResynchronizeRaid(h, &array, static_cast<int>(e.source),
                                     static_cast<int>(e.target), title, resume) >= 0;
        });
    if (!done)
        throw Failure(fmt::format("the resync of array {} did not finish; continue it with "
                                  "`tkraid resync {} --resume`.",
                                  index, index));
}

int resume_resync(const Context &context, ControllerHandle h, const Inventory &inventory,
                  const ResyncOptions &o) {
    const std::size_t index = find_array(inventory, o.array);
    const DiskArrayInfo &array = inventory.arrays[index];
    if (array.TaskKind != TKRAID_TASK_RESYNC)
        throw Failure(fmt::format("array {} has no unfinished resync.", index));
    std::optional<CopyPair> pair;
    for (const auto &e : resync_needed(h))
        if (e.index == index && !pair)
            pair = CopyPair{e.source, e.target};
    if (!pair)
        pair = resume_pair(inventory, array, o.disk);
    if (!pair)
        throw Failure(fmt::format(
            "cannot tell which member of array {} to copy onto; name it with --disk N.", index));
    run_one(context, h, index, {index, pair->source, pair->target, 0}, 1, true);
    fmt::print(context.out, "Array {} is in step again.\n", index);
    return 0;
}

int resync_arrays(const Context &context, const ResyncOptions &o) {
    Controllers controllers;
    ControllerHandle h = controllers.pick(context);
    // A named array is guarded for the whole command; --check only reads.
    std::optional<GuardedArray> named;
    if (!o.array.empty() && !o.checkOnly)
        named = guard_array(context, h, o.array, "resynchronising");
    const Inventory inventory = named ? named->inventory : read_inventory(h);
    if (o.resume && !named)
        throw Failure("name the array whose resync to continue.");
    if (o.resume)
        return resume_resync(context, h, inventory, o);
    std::vector<ResyncEntry> entries = resync_needed(h);
    if (!o.array.empty()) {
        const std::size_t index = find_array(inventory, o.array);
        std::erase_if(entries, [index](const ResyncEntry &e) { return e.index != index; });
        if (entries.empty() && !o.checkOnly) {
            fmt::print(context.out, "Array {} does not need resynchronising.\n", index);
            return 0;
        }
    }
    if (o.checkOnly || entries.empty())
        return list_entries(context, inventory, entries);
    for (const auto &e : entries)
        run_one(context, h, e.index, e, 0, named.has_value());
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
            return table.json() && !o->checkOnly ? "resync: --json goes with --check" : "";
        });
    s->add_option("ARRAY", o->array, "Only this array (number or name)");
    s->add_flag("--check", o->checkOnly, "Only list what needs resynchronising");
    table.add_json_flag(s, "With --check: print JSON");
    s->add_option("--disk", o->disk, "With --resume: the member being copied onto")->type_name("N");
    s->add_flag("--resume", o->resume, "Continue an interrupted resync of ARRAY");
}

} // namespace tkraid
