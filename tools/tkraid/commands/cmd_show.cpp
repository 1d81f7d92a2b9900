// `tkraid show ARRAY` and `tkraid show disk N`: one array slot by slot, or
// one disk's record in full, as text or JSON.
#include <memory>

#include <fmt/format.h>

#include "commands.h"
#include "format.h"
#include "help_text.h"
#include "members.h"
#include "table.h"
#include "views.h"

namespace tkraid {

namespace {

// The words given after `show`. The parser in RegisterShow fills them, and Show alone decides what
// they mean: it builds one Json value for the array or the disk, then prints that value either as
// JSON or as text. PrintArray and PrintDisk read only this value, so both forms of output carry
// the same data.
struct ShowOptions {
    std::vector<std::string> what; // ARRAY, or "disk" N
};

// A negative id marks a slot with no disk and gives a null "disk". An id past the end of the
// inventory keeps its number, but model, serial and member_state are null, as there is no record
// to read. The tag comes from the array's own record, so it is there in either case.
Json SlotJson(const Inventory &inventory, const DiskArrayInfo &array, unsigned slot, int id) {
    Json j{{"slot", slot}, {"disk", id < 0 ? Json() : Json(id)}};
    if (id < 0 || static_cast<std::size_t>(id) >= inventory.disks.size()) {
        j["model"] = j["serial"] = j["member_state"] = Json();
    } else {
        const PhysicalDiskInfo &d = inventory.disks[static_cast<std::size_t>(id)];
        // Zero-filled, so it reads as an empty string if the call below writes nothing.
        char model[64] = {};
        GetDiskModelName(nullptr, d.DiskId, model, &d);
        // The JSON library expects UTF-8, and its default dump throws on other bytes, so text from
        // the disk is converted before it is stored.
        j["model"] = Cp1252ToUtf8(model);
        j["serial"] = Cp1252ToUtf8(
            FieldText(reinterpret_cast<const char *>(d.SerialNumber), sizeof d.SerialNumber));
        j["member_state"] = SlotIsStale(inventory, array, slot) ? "stale" : "current";
    }
    j["tag"] = array.MemberTags[slot];
    return j;
}

// RAID 10 mirrors slot 2q with 2q + 1; RAID 1 its two slots.
Json MirrorPairs(const DiskArrayInfo &array) {
    Json pairs = Json::array();
    if (array.RaidType == TKRAID_TYPE_RAID1 || array.RaidType == TKRAID_TYPE_RAID10) {
        // Testing q + 1 leaves out a last slot with no partner, and does not wrap round when
        // MemberCount is 0. Four members give [0,1] and [2,3]; at q = 4 the test 5 < 4 ends the
        // loop.
        for (unsigned q = 0; q + 1 < array.MemberCount; q += 2) {
            pairs.push_back(Json::array({q, q + 1}));
        }
    }
    return pairs;
}

// Starts from the same view that GatherArrays gives for the whole controller, picked by its
// position in inventory.arrays, then adds what only `show` prints: the slots, the mirror pairs and
// the task position.
Json ArrayJson(int controller, const Inventory &inventory, std::size_t index, ControllerHandle h) {
    const DiskArrayInfo &a = inventory.arrays[index];
    Json j;
    for (const ArrayView &v : GatherArrays(h, controller, inventory)) {
        if (v.position == index) {
            j = ToJson(v);
        }
    }
    Json slots = Json::array();
    const std::vector<int> ids = MemberSlots(a);
    for (unsigned s = 0; s < ids.size(); ++s) {
        slots.push_back(SlotJson(inventory, a, s, ids[s]));
    }
    j["slots"] = slots;
    j["mirror_pairs"] = MirrorPairs(a);
    j["task_position"] = a.TaskPosition;
    return j;
}

// Strings are taken out of the Json value first, because dump() would put quotes round them.
// Numbers and booleans go through dump(), so 64 prints as 64 and true as true.
std::string TextOf(const Json &value) {
    if (value.is_null()) {
        return "-";
    }
    return value.is_string() ? EscapeForDisplay(value.get<std::string>()) : value.dump();
}

// Needs every key it looks up to be present: j is const, so a lookup cannot add a missing one. A
// key renamed in ArrayJson or in the view's ToJson must be renamed here too.
void PrintArray(const Context &context, const Json &j) {
    fmt::print(context.out, "Array {} \"{}\": {}, {}, block {}, {}\n", TextOf(j["index"]),
               TextOf(j["name"]), TextOf(j["level"]),
               HumanSize(j["size_sectors"].get<std::uint64_t>()), TextOf(j["block_size"]),
               TextOf(j["state_name"]));
    if (!j["task"].is_null()) {
        fmt::print(context.out, "Task: {} {}%\n", TextOf(j["task"]["name"]),
                   TextOf(j["task"]["percent"]));
    }
    Table t{{"SLOT", "DISK", "MODEL", "SERIAL", "MEMBER", "TAG"},
            {true, true, false, false, false, false},
            {},
            2};
    for (const Json &s : j["slots"]) {
        t.rows.push_back({TextOf(s["slot"]), TextOf(s["disk"]), TextOf(s["model"]),
                          TextOf(s["serial"]), TextOf(s["member_state"]),
                          fmt::format("{:08x}", s["tag"].get<std::uint32_t>())});
    }
    fmt::print(context.out, "{}",
               t.Render(context.terminal ? Table::kTerminalWidth : Table::kUnlimited));
    std::string pairs;
    for (const Json &p : j["mirror_pairs"]) {
        // The separator is written only once something precedes it: "slots 0+1, slots 2+3".
        pairs += fmt::format("{}slots {}+{}", pairs.empty() ? "" : ", ", p[0].get<int>(),
                             p[1].get<int>());
    }
    if (!pairs.empty()) {
        fmt::print(context.out, "Mirror pairs: {}\n", pairs);
    }
}

// An id within the inventory can still have no view. Then j stays null and the call fails, rather
// than returning a record with only the raw fields below.
Json DiskJson(int controller, ControllerHandle h, const Inventory &inventory, unsigned id) {
    Json j;
    for (const DiskView &v : GatherDisks(h, controller)) {
        if (v.id == id) {
            j = ToJson(v);
        }
    }
    if (j.is_null()) {
        throw Failure(fmt::format("there is no disk {}; `tkraid disks` lists them.", id));
    }
    const PhysicalDiskInfo &d = inventory.disks.at(id);
    j["device_type"] = d.DeviceType;
    j["link_speed"] = d.LinkSpeed;
    j["ncq"] = (d.FeatureFlags & 0x40) != 0;
    const RaidMetadata &m = d.Metadata;
    // Only the first two signature bytes are tested. Without them the fields of the block are not
    // read and config stays null, which PrintDisk shows as "none".
    const bool block = m.Signature[0] == 'T' && m.Signature[1] == 'K';
    Json config;
    if (block) {
        const std::string name = FieldText(m.ArrayName, sizeof m.ArrayName);
        Json tags = Json::array();
        // Copies the whole MemberTags field, not just as many entries as the array has members.
        for (std::uint32_t tag : m.MemberTags) {
            tags.push_back(tag);
        }
        config = Json{{"array_name", Cp1252ToUtf8(name)},
                      {"array_name_hex", HexBytes(name)},
                      {"raid_type", m.RaidType},
                      {"disk_tag", m.DiskTag},
                      {"stale_mask", m.StaleMemberMask},
                      {"member_flags", m.MemberFlags},
                      {"member_tags", tags}};
    }
    j["configuration_block"] = config;
    return j;
}

void PrintDisk(const Context &context, const Json &j) {
    const char *keys[] = {"id",     "channel",     "position",     "kind",  "device_type",
                          "model",  "serial",      "link_speed",   "ncq",   "capacity_sectors",
                          "status", "status_bits", "free_sectors", "array", "member_state"};
    for (const char *key : keys) {
        // The width of 17 fits the longest key, capacity_sectors, with its colon (16 + 1), so the
        // values line up.
        fmt::print(context.out, "{:<17} {}\n", std::string(key) + ":", TextOf(j[key]));
    }
    const Json &c = j["configuration_block"];
    if (c.is_null()) {
        fmt::print(context.out, "{:<17} none\n", "configuration:");
        return;
    }
    fmt::print(context.out, "{:<17} array \"{}\", type {}, stale mask {:#06x}, flags {:#06x}\n",
               "configuration:", TextOf(c["array_name"]), TextOf(c["raid_type"]),
               c["stale_mask"].get<unsigned>(), c["member_flags"].get<unsigned>());
}

int Show(const Context &given, const ShowOptions &o) {
    // PickForArray gets this copy, as the given context is const. The controller number used below
    // is read from the copy after that call.
    Context context = given;
    Controllers controllers;
    // Both words are needed: `show disk` alone looks for an array named "disk", while two words
    // that do not start with "disk" are refused below.
    const bool disk = o.what.size() == 2 && o.what[0] == "disk";
    if (!disk && o.what.size() != 1) {
        throw Failure("show takes ARRAY or `disk N`.");
    }
    ControllerHandle h = controllers.PickForArray(context, disk ? std::string() : o.what[0]);
    const Inventory inventory = ReadInventory(h);
    Json j;
    if (disk) {
        char *end = nullptr;
        const unsigned long id = std::strtoul(o.what[1].c_str(), &end, 10);
        // Refuses text without digits, text with something after them ("3x" stops at the x) and
        // numbers out of range. "-1" wraps to a huge value and fails the size test, which also
        // keeps the cast to unsigned below from cutting the number.
        if (end == o.what[1].c_str() || *end != '\0' || id >= inventory.disks.size()) {
            throw Failure(
                fmt::format("there is no disk {}; `tkraid disks` lists them.", o.what[1]));
        }
        j = DiskJson(context.controller, h, inventory, static_cast<unsigned>(id));
    } else {
        j = ArrayJson(context.controller, inventory, FindArray(inventory, o.what[0]), h);
    }
    if (context.json) {
        fmt::print(context.out, "{}\n", Json{{"schema", 1}, {disk ? "disk" : "array", j}}.dump(2));
    } else if (disk) {
        PrintDisk(context, j);
    } else {
        PrintArray(context, j);
    }
    return 0;
}

// The usage line names the two forms of WHAT, where the parser would show the
// count of words it takes ("WHAT(1x)").
class ShowUsage : public CLI::Formatter {
public:
    // Gives the same text whatever option is asked about, which holds while WHAT is the only
    // positional argument of `show`.
    std::string make_option_usage(const CLI::Option *) const override { return "(ARRAY | disk N)"; }
};

} // namespace

void RegisterShow(CommandTable &table) {
    // The parser writes into this object and the action reads it later, so the action holds a
    // share that keeps it alive after this function returns.
    auto o = std::make_shared<ShowOptions>();
    CLI::App *s = table.Add("show", "Show one array slot by slot, or one disk's record (disk N)",
                            [o](const Context &context) { return Show(context, *o); });
    s->add_option("WHAT", o->what, "ARRAY (number or name), or: disk N")
        ->required()
        ->expected(1, 2);
    s->formatter(std::make_shared<ShowUsage>());
    table.AddJsonFlag(s, "Print JSON (schema in " + ManualPath() + ")");
}

} // namespace tkraid
