// tkraid spare add|remove|list: the hot spares of the configuration file.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "commands.h"
#include "format.h"
#include "help_text.h"
#include "spare_check.h"
#include "spares.h"
#include "table.h"
#include "views.h"
#include "watcher.h"

namespace tkraid {

namespace {

// Shared by the three subcommands: the parser fills it, and the callbacks in RegisterSpare read
// it. A spare is stored by model and serial, not by disk number, so a number given here is first
// looked up in a fresh inventory. The two command pointers do not own anything; they tell which
// subcommand was parsed.
struct SpareOptions {
    unsigned disk = 0;
    std::string array;
    std::string serial;
    // Needed because disk is 0 both by default and when the user names disk 0.
    bool diskGiven = false;
    CLI::App *addCommand = nullptr;
    CLI::App *removeCommand = nullptr;
};

// The result refers into the inventory, which must outlive it. The range is tested before the
// record is read.
const PhysicalDiskInfo &PresentDisk(const Inventory &inventory, unsigned id) {
    if (id >= inventory.disks.size() || !IsValidPhysicalDisk(inventory.disks[id])) {
        throw Failure(fmt::format("there is no disk {}; `tkraid disks` lists them.", id));
    }
    return inventory.disks[id];
}

// All checks come before ChangeSpares, so a refused disk leaves the configuration file and the
// monitor's marks as they were.
int AddSpare(const Context &context, const SpareOptions &o) {
    Controllers controllers;
    ControllerHandle h = controllers.Pick(context);
    const Inventory inventory = ReadInventory(h);
    const PhysicalDiskInfo &disk = PresentDisk(inventory, o.disk);
    if (auto why = DiskRefusal(inventory, FindFreeDisks(h, inventory), o.disk)) {
        throw Failure(*why);
    }
    Spare spare{DiskModel(h, disk), DiskSerial(disk), ""};
    // Without a serial, two disks of one model could not be told apart in the list.
    if (spare.serial.empty()) {
        throw Failure(fmt::format("disk {} reports no serial number; a spare is known by its "
                                  "model and serial.",
                                  o.disk));
    }
    if (!o.array.empty()) {
        const DiskArrayInfo &array = inventory.arrays[FindArray(inventory, o.array)];
        // --array may be a number, but the name is what gets stored. An array without a name is
        // refused, since an empty name here would look the same as a spare added without --array.
        spare.array = RealName(array);
        if (spare.array.empty()) {
            throw Failure("a spare can be dedicated only to an array that has a name.");
        }
        // Only a result of exactly 1 passes; anything else refuses the disk.
        if (IsDiskSpaceMatchForRebuild(h, &disk, &array) != 1) {
            throw Failure(fmt::format("disk {} is too small to take a member's place in \"{}\".",
                                      o.disk, ArrayName(array)));
        }
    }
    ChangeSpares(context.config, [&](SpareList &list) {
        // Dropping the old entry first keeps one entry per disk, so adding a disk again replaces
        // its dedication. A global spare added with --array becomes dedicated instead of being
        // listed twice.
        std::erase_if(list.spares, [&](const Spare &s) {
            return s.model == spare.model && s.serial == spare.serial;
        });
        list.spares.push_back(spare);
    });
    // Adding it again says it may be used again, if the monitor had set it aside.
    const std::string marksPath = SpareMarksPath(context.stateDir);
    const std::vector<SpareMark> marks = LoadSpareMarks(marksPath);
    const std::vector<SpareMark> kept = WithoutMark(marks, spare.model, spare.serial);
    // The marks file is written only if a mark was taken out, and only after the spare list has
    // been changed.
    if (kept.size() != marks.size()) {
        SaveSpareMarks(marksPath, kept);
    }
    fmt::print(context.out, "Disk {} ({}, serial {}) is now a {} hot spare.\n", o.disk, spare.model,
               spare.serial,
               spare.Global() ? std::string("global")
                              : "dedicated (\"" + EscapeForDisplay(spare.array) + "\")");
    return 0;
}

// With --serial no controller is opened, so a spare whose disk is gone can still be removed. The
// model then stays empty and the serial alone decides. If both a disk and a serial are given, the
// serial wins and the disk number is not used.
int RemoveSpare(const Context &context, const SpareOptions &o) {
    std::string model, serial = o.serial;
    if (serial.empty()) {
        Controllers controllers;
        ControllerHandle h = controllers.Pick(context);
        const Inventory inventory = ReadInventory(h);
        const PhysicalDiskInfo &disk = PresentDisk(inventory, o.disk);
        model = DiskModel(h, disk);
        serial = DiskSerial(disk);
    }
    ChangeSpares(context.config, [&](SpareList &list) {
        // If two entries share a serial but differ in model, --serial removes both, while a disk
        // number removes only the one with that disk's model. When nothing matched, the throw
        // leaves through ChangeSpares and the success message is not reached.
        const bool removed = std::erase_if(list.spares, [&](const Spare &s) {
                                 return s.serial == serial && (model.empty() || s.model == model);
                             }) > 0;
        if (!removed) {
            throw Failure(fmt::format("{} is not a hot spare; `tkraid spare list` lists them.",
                                      o.serial.empty() ? fmt::format("disk {}", o.disk)
                                                       : "serial " + o.serial));
        }
    });
    fmt::print(context.out, "Removed the hot spare with serial {}.\n", serial);
    return 0;
}

struct SpareRow {
    Spare spare;
    // Both controller and disk stay empty for a spare that was found on no controller.
    std::optional<int> controller;
    std::optional<unsigned> disk;
    std::string state; // "free", "in use", "missing", "failed", "system disk", "unusable"
    std::string why;   // unusable: why the monitor set it aside
};

// Reads the disks of all controllers first, then gives one row per spare in the order of the list.
// Disks are matched by model and serial together, so a spare is found even if its number or
// controller has changed.
std::vector<SpareRow> SpareRows(const SpareList &list, const std::vector<SpareMark> &marks) {
    struct Seen {
        int controller;
        DiskState disk;
        bool system;
    };
    std::vector<Seen> seen;
    Controllers controllers;
    for (std::size_t c = 0; c < controllers.Handles().size(); ++c) {
        ControllerHandle h = controllers.Handles()[c];
        const Inventory inventory = ReadInventory(h);
        const FreeDisks free = FindFreeDisks(h, inventory);
        for (const PhysicalDiskInfo &d : inventory.disks) {
            if (IsValidPhysicalDisk(d)) {
                // A disk that counts as free, yet not as free and non-system, is a system disk.
                const bool system = free.IsFree(d.DiskId) && !free.IsFreeNonSystem(d.DiskId);
                seen.push_back({static_cast<int>(c), ReadDiskState(h, d, free), system});
            }
        }
    }
    std::vector<SpareRow> rows;
    for (const Spare &s : list.spares) {
        // "missing" stands unless a disk seen above matches. The loop does not stop at a match, so
        // if two disks match, the later one sets the row.
        SpareRow row{s, std::nullopt, std::nullopt, "missing", ""};
        for (const Seen &x : seen) {
            if (x.disk.model != s.model || x.disk.serial != s.serial) {
                continue;
            }
            row.controller = x.controller;
            row.disk = x.disk.id;
            // The order matters: a failed disk is reported as failed whatever else holds, and "in
            // use" is what remains when no other test applies.
            row.state = x.disk.failed      ? "failed"
                        : x.system         ? "system disk"
                        : x.disk.available ? "free"
                                           : "in use";
        }
        for (const SpareMark &m : marks) {
            // A mark replaces any state of a present disk except "failed". For a missing disk it
            // is passed over, so that row stays "missing" and carries no reason.
            if (row.disk && m.model == s.model && m.serial == s.serial && row.state != "failed") {
                row.state = "unusable";
                row.why = m.reason;
            }
        }
        rows.push_back(row);
    }
    return rows;
}

int ListSpares(const Context &context, const SpareOptions &) {
    const std::vector<SpareRow> rows =
        SpareRows(LoadSpares(context.config), LoadSpareMarks(SpareMarksPath(context.stateDir)));
    if (context.json) {
        Json list = Json::array();
        for (const SpareRow &r : rows) {
            list.push_back(Json{{"model", r.spare.model},
                                {"serial", r.spare.serial},
                                {"array", r.spare.Global() ? Json() : Json(r.spare.array)},
                                {"controller", r.controller ? Json(*r.controller) : Json()},
                                {"disk", r.disk ? Json(*r.disk) : Json()},
                                {"state", r.state},
                                {"unusable_reason", r.why.empty() ? Json() : Json(r.why)}});
        }
        // These strings include text read from the configuration and marks files, which may not be
        // valid UTF-8. The replace handler puts a substitute character for bad bytes, where the
        // default would throw and lose the whole list.
        fmt::print(context.out, "{}\n",
                   Json{{"schema", 1}, {"spares", list}}.dump(
                       2, ' ', false, nlohmann::json::error_handler_t::replace));
        return 0;
    }
    if (rows.empty()) {
        fmt::print(context.out, "No hot spares in {}.\n", context.config);
        return 0;
    }
    Table t{{"DISK", "MODEL", "SERIAL", "FOR", "STATE"}, {true}, {}, 1};
    for (const SpareRow &r : rows) {
        t.rows.push_back({r.disk ? std::to_string(*r.disk) : "-", r.spare.model, r.spare.serial,
                          r.spare.Global() ? "any array" : EscapeForDisplay(r.spare.array),
                          r.state});
    }
    fmt::print(context.out, "{}", t.Render());
    // A second pass, so that the explanations follow the finished table.
    for (const SpareRow &r : rows) {
        if (!r.why.empty()) {
            fmt::print(context.out,
                       "Disk {} is set aside by the monitor: {} `tkraid spare add {}` "
                       "makes it usable again.\n",
                       r.disk ? std::to_string(*r.disk) : "-", r.why,
                       r.disk ? std::to_string(*r.disk) : "DISK");
        }
    }
    return 0;
}

} // namespace

// Throws if the disk is listed as a spare, global or dedicated. A disk that is absent or has no
// serial cannot match an entry, so the function returns without an error and such a disk must be
// checked elsewhere.
void RefuseSpare(const Context &context, ControllerHandle h, const Inventory &inventory,
                 unsigned id) {
    if (id >= inventory.disks.size() || !IsValidPhysicalDisk(inventory.disks[id])) {
        return;
    }
    const PhysicalDiskInfo &disk = inventory.disks[id];
    const std::string serial = DiskSerial(disk);
    if (serial.empty()) {
        return;
    }
    const SpareList list = LoadSpares(context.config);
    for (const Spare &s : list.spares) {
        // The serial is compared first, so the model is asked for only when the serial matches.
        if (s.serial == serial && s.model == DiskModel(h, disk)) {
            throw Failure(fmt::format("disk {} is a hot spare kept for the monitor; "
                                      "`tkraid spare remove {}` frees it.",
                                      id, id));
        }
    }
}

void RegisterSpare(CommandTable &table) {
    auto o = std::make_shared<SpareOptions>();
    // Both callbacks read addCommand and removeCommand, which are still null here. They are set
    // further down and must be set before either callback runs.
    CLI::App *s = table.Add(
        "spare", "Mark disks as hot spares for the monitor",
        [o](const Context &context) {
            if (o->addCommand->parsed()) {
                return AddSpare(context, *o);
            }
            if (o->removeCommand->parsed()) {
                return RemoveSpare(context, *o);
            }
            return ListSpares(context, *o);
        },
        [o] {
            // Returns the error text, or an empty string when there is nothing to object to. The
            // parser cannot demand DISK by itself, because --serial may stand in for it.
            return o->removeCommand->parsed() && o->serial.empty() && !o->diskGiven
                       ? "spare remove: give DISK or --serial SERIAL"
                       : "";
        });
    // Exactly one subcommand is required, which is why the action above can take "neither add nor
    // remove" to mean list.
    s->require_subcommand(1, 1);
    CLI::App *add = o->addCommand = s->add_subcommand("add", "Make a free disk a hot spare");
    add->add_option("DISK", o->disk, "The disk (see `tkraid disks`)")->required();
    add->add_option("--array", o->array, "Keep it for this array only (number or name)")
        ->type_name("ARRAY");
    CLI::App *remove = o->removeCommand =
        s->add_subcommand("remove", "Stop keeping a disk as a hot spare");
    // Fills the same field as the DISK of add; only one of the two subcommands can be given. The
    // callback records that a number was given at all.
    remove->add_option("DISK", o->disk, "The disk, if it is present")
        ->each([o](const std::string &) { o->diskGiven = true; });
    remove->add_option("--serial", o->serial, "The spare's serial, for a disk not present");
    CLI::App *list = s->add_subcommand("list", "List the hot spares and whether they are free");
    // The JSON flag belongs to `spare`, not to list. Falling through hands options that list does
    // not know to its parent, so `spare list --json` works.
    list->fallthrough();
    table.AddJsonFlag(s, "With list: print JSON (schema in " + ManualPath() + ")");
}

} // namespace tkraid
