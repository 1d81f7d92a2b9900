// `tkraid show ARRAY` and `tkraid show disk N`: one array slot by slot, or
// one disk's record in full, as text or JSON.
#include <memory>

#include <fmt/format.h>

#include "commands.h"
#include "format.h"
#include "resume_pair.h"
#include "table.h"
#include "views.h"

namespace tkraid {

namespace {

// The one or two words after `show`, not yet interpreted. A single word is an array even if that
// word is `disk`, since show() needs two words before it takes the disk path.
struct ShowOptions {
    std::vector<std::string> what; // ARRAY, or "disk" N
};

// Describes one slot for array_json. The same keys are set whether or not the slot has a disk, so
// print_array can read them without testing; an unfilled slot shows up as nulls, which text_of
// turns into "-".
Json slot_json(const Inventory &inventory, const DiskArrayInfo &array, unsigned slot, int id) {
    Json j{{"slot", slot}, {"disk", id < 0 ? Json() : Json(id)}};
    // A negative id means no disk, and it has to be tested before the cast, which would turn -1
    // into a huge index. An id past the end of the inventory still appears under "disk", but its
    // model, serial and state stay null.
    if (id < 0 || static_cast<std::size_t>(id) >= inventory.disks.size()) {
        j["model"] = j["serial"] = j["member_state"] = Json();
    } else {
        const PhysicalDiskInfo &d = inventory.disks[static_cast<std::size_t>(id)];
        char model[64] = {};
        GetDiskModelName(nullptr, d.DiskId, model, &d);
        j["model"] = cp1252_to_utf8(model);
        // SerialNumber is a fixed-size byte field, so its size goes along with the pointer. The
        // bytes are converted to UTF-8 before they enter the JSON, whose strings have to be UTF-8
        // for dump().
        j["serial"] = cp1252_to_utf8(
            field_text(reinterpret_cast<const char *>(d.SerialNumber), sizeof d.SerialNumber));
        j["member_state"] = slot_is_stale(inventory, array, slot) ? "stale" : "current";
    }
    // The tag belongs to the array's record and not to the disk, so an empty slot has one too.
    j["tag"] = array.MemberTags[slot];
    return j;
}

// RAID 10 mirrors slot 2q with 2q + 1; RAID 1 its two slots.
Json mirror_pairs(const DiskArrayInfo &array) {
    Json pairs = Json::array();
    if (array.RaidType == TKRAID_TYPE_RAID1 || array.RaidType == TKRAID_TYPE_RAID10) {
        // Testing q + 1 keeps both halves of a pair inside the array: 4 members give 0+1 and 2+3,
        // while a count of 0 or 1 gives no pair. Other levels return an empty array, not null.
        for (unsigned q = 0; q + 1 < array.MemberCount; q += 2) {
            pairs.push_back(Json::array({q, q + 1}));
        }
    }
    return pairs;
}

// Builds on the view that gather_arrays makes and adds what this command alone shows: slots,
// mirror pairs and the task position. `index` is the place in inventory.arrays, and print_array
// relies on the keys set here.
Json array_json(int controller, const Inventory &inventory, std::size_t index, ControllerHandle h) {
    const DiskArrayInfo &a = inventory.arrays[index];
    Json j;
    for (const ArrayView &v : gather_arrays(h, controller, inventory)) {
        // Matched by the view's own index, not by its place in the gathered list, so the order of
        // that list does not matter.
        if (v.index == index) {
            j = to_json(v);
        }
    }
    Json slots = Json::array();
    const std::vector<int> ids = member_slots(a);
    for (unsigned s = 0; s < ids.size(); ++s) {
        slots.push_back(slot_json(inventory, a, s, ids[s]));
    }
    j["slots"] = slots;
    j["mirror_pairs"] = mirror_pairs(a);
    j["task_position"] = a.TaskPosition;
    return j;
}

// Turns a JSON value into a table cell or line part. Strings take their own path because dump()
// would put quotes around them; numbers and booleans come out as 3 or true.
std::string text_of(const Json &value) {
    if (value.is_null()) {
        return "-";
    }
    return value.is_string() ? display_text(value.get<std::string>()) : value.dump();
}

// Prints the object from array_json. It is const, so reading a key does not create it: a key used
// here must have been set by to_json or array_json.
void print_array(const Context &context, const Json &j) {
    fmt::print(context.out, "Array {} \"{}\": {}, {}, block {}, {}\n", text_of(j["index"]),
               text_of(j["name"]), text_of(j["level"]),
               human_size(j["size_sectors"].get<std::uint64_t>()), text_of(j["block_size"]),
               text_of(j["state_name"]));
    if (!j["task"].is_null()) {
        fmt::print(context.out, "Task: {} {}%\n", text_of(j["task"]["name"]),
                   text_of(j["task"]["percent"]));
    }
    // The titles and the flags after them go together by position, as do the cells pushed below: a
    // new column needs an entry in all three places.
    Table t{{"SLOT", "DISK", "MODEL", "SERIAL", "MEMBER", "TAG"},
            {true, true, false, false, false, false},
            {},
            2};
    for (const Json &s : j["slots"]) {
        t.rows.push_back({text_of(s["slot"]), text_of(s["disk"]), text_of(s["model"]),
                          text_of(s["serial"]), text_of(s["member_state"]),
                          fmt::format("{:08x}", s["tag"].get<std::uint32_t>())});
    }
    fmt::print(context.out, "{}",
               t.render(context.terminal ? Table::kTerminalWidth : Table::kUnlimited));
    std::string pairs;
    for (const Json &p : j["mirror_pairs"]) {
        // The separator is chosen by whether text exists already, giving "slots 0+1, slots 2+3".
        pairs += fmt::format("{}slots {}+{}", pairs.empty() ? "" : ", ", p[0].get<int>(),
                             p[1].get<int>());
    }
    if (!pairs.empty()) {
        fmt::print(context.out, "Mirror pairs: {}\n", pairs);
    }
}

// Joins two sources: the view from gather_disks and the raw record in the inventory, which the
// caller has read separately. `id` serves as the view's id and as the index into inventory.disks.
Json disk_json(int controller, ControllerHandle h, const Inventory &inventory, unsigned id) {
    Json j;
    for (const DiskView &v : gather_disks(h, controller)) {
        if (v.id == id) {
            j = to_json(v);
        }
    }
    // j is still null when no view had this id. The caller's range check does not cover that case,
    // as it looks at the inventory and not at the views.
    if (j.is_null()) {
        throw Failure(fmt::format("there is no disk {}; `tkraid disks` lists them.", id));
    }
    const PhysicalDiskInfo &d = inventory.disks.at(id);
    j["device_type"] = d.DeviceType;
    j["link_speed"] = d.LinkSpeed;
    // Bit 0x40 alone decides: flags of 0x41 give true, 0x3f gives false.
    j["ncq"] = (d.FeatureFlags & 0x40) != 0;
    const RaidMetadata &m = d.Metadata;
    // Without these two letters the metadata is not read as a configuration, and
    // "configuration_block" stays null; print_disk tests for that null.
    const bool block = m.Signature[0] == 'T' && m.Signature[1] == 'K';
    Json config;
    if (block) {
        // The raw bytes are kept in `name` so that the hex form shows what is on the disk, before
        // the conversion to UTF-8 changes any of them.
        const std::string name = field_text(m.ArrayName, sizeof m.ArrayName);
        Json tags = Json::array();
        for (std::uint32_t tag : m.MemberTags) {
            tags.push_back(tag);
        }
        config = Json{{"array_name", cp1252_to_utf8(name)},
                      {"array_name_hex", hex_bytes(name)},
                      {"raid_type", m.RaidType},
                      {"disk_tag", m.DiskTag},
                      {"stale_mask", m.StaleMemberMask},
                      {"member_flags", m.MemberFlags},
                      {"member_tags", tags}};
    }
    j["configuration_block"] = config;
    return j;
}

// The order of `keys` is the order of the lines. The tags and the hex form of the name are left to
// the JSON output.
void print_disk(const Context &context, const Json &j) {
    const char *keys[] = {"id",     "channel",     "position",     "kind",  "device_type",
                          "model",  "serial",      "link_speed",   "ncq",   "capacity_sectors",
                          "status", "status_bits", "free_sectors", "array", "member_state"};
    for (const char *key : keys) {
        // 17 columns is the width of the longest label, "capacity_sectors:", so a longer key would
        // need a wider field here and in the configuration lines below.
        fmt::print(context.out, "{:<17} {}\n", std::string(key) + ":", text_of(j[key]));
    }
    const Json &c = j["configuration_block"];
    if (c.is_null()) {
        fmt::print(context.out, "{:<17} none\n", "configuration:");
        return;
    }
    // The width in #06x includes the 0x, so a mask of 5 prints as 0x0005.
    fmt::print(context.out, "{:<17} array \"{}\", type {}, stale mask {:#06x}, flags {:#06x}\n",
               "configuration:", text_of(c["array_name"]), text_of(c["raid_type"]),
               c["stale_mask"].get<unsigned>(), c["member_flags"].get<unsigned>());
}

int show(const Context &given, const ShowOptions &o) {
    // A working copy, because `given` is const and the controller number is read back from the
    // context after pick_for_array has run.
    Context context = given;
    Controllers controllers;
    const bool disk = o.what.size() == 2 && o.what[0] == "disk";
    // The option accepts one or two words of any kind, so two words that do not start with `disk`,
    // such as `foo 1`, are turned away here.
    if (!disk && o.what.size() != 1) {
        throw Failure("show takes ARRAY or `disk N`.");
    }
    ControllerHandle h = controllers.pick_for_array(context, disk ? std::string() : o.what[0]);
    const Inventory inventory = read_inventory(h);
    Json j;
    if (disk) {
        char *end = nullptr;
        const unsigned long id = std::strtoul(o.what[1].c_str(), &end, 10);
        // Three refusals: no digits at all, text after the digits as in `3x`, and a number past
        // the inventory. strtoul wraps `-1` to its largest values, which the last test catches.
        // After this the cast to unsigned loses nothing.
        if (end == o.what[1].c_str() || *end != '\0' || id >= inventory.disks.size()) {
            throw Failure(
                fmt::format("there is no disk {}; `tkraid disks` lists them.", o.what[1]));
        }
        j = disk_json(context.controller, h, inventory, static_cast<unsigned>(id));
    } else {
        j = array_json(context.controller, inventory, find_array(inventory, o.what[0]), h);
    }
    if (context.json) {
        fmt::print(context.out, "{}\n", Json{{"schema", 1}, {disk ? "disk" : "array", j}}.dump(2));
    } else if (disk) {
        print_disk(context, j);
    } else {
        print_array(context, j);
    }
    return 0;
}

} // namespace

void register_show(CommandTable &table) {
    // Shared with the callback, because parsing fills `o` and the command runs after this function
    // has returned.
    auto o = std::make_shared<ShowOptions>();
    CLI::App *s = table.add("show", "Show one array slot by slot, or one disk's record (disk N)",
                            [o](const Context &context) { return show(context, *o); });
    s->add_option("WHAT", o->what, "ARRAY (number or name), or: disk N")
        ->required()
        ->expected(1, 2);
    table.add_json_flag(s, "Print JSON (schema in " TKRAID_DOC_DIR "/TKRAID.md)");
}

} // namespace tkraid
