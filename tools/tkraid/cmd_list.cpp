/*
 * Provides three listing commands, for controllers, disks and arrays. Each handler gathers its
 * rows, then prints them as JSON or as a text table. Disks and arrays share one layout: a single
 * table while the rows all belong to controller 0, otherwise one headed table for each controller
 * number up to the last.
 */
#include <fmt/format.h>

#include "commands.h"
#include "views.h"

namespace tkraid {

namespace {

// Cut long cells to fit a terminal; a file or a pipe gets them whole.
std::size_t output_width(const Context &context) {
    return context.terminal ? Table::kTerminalWidth : Table::kUnlimited;
}

void print_json(const Context &context, const Json &value) {
    fmt::print(context.out, "{}\n", value.dump(2));
}

int list_controllers(const Context &context) {
    const auto rows = gather_controllers();
    // Finding no controller is an error even with --json, so the caller gets no empty list here.
    if (rows.empty()) {
        throw Failure(no_controller_message());
    }
    if (context.json) {
        print_json(context, listing("controllers", rows));
    } else {
        fmt::print(context.out, "{}", render_controllers(rows));
    }
    return 0;
}

int list_disks(const Context &context) {
    const std::vector<DiskView> rows = gather_all_disks(context);
    if (context.json) {
        print_json(context, listing("disks", rows));
        return 0;
    }
    // One row on a controller other than 0 is enough for headings, even if controller 0 has no
    // rows.
    bool several = false;
    for (const auto &r : rows) {
        several = several || r.controller != 0;
    }
    if (!several) {
        fmt::print(context.out, "{}", render_disks(rows, output_width(context)));
        return 0;
    }
    // The last row's controller bounds the loop, so rows must come ordered by controller. With
    // rows on 0, 0 and 2 it runs for 0, 1 and 2, and controller 1 gets a heading over a table of
    // no rows.
    for (int c = 0; !rows.empty() && c <= rows.back().controller; ++c) {
        std::vector<DiskView> part;
        for (const auto &r : rows) {
            if (r.controller == c) {
                part.push_back(r);
            }
        }
        fmt::print(context.out, "{}Controller {}:\n{}", c ? "\n" : "", c,
                   render_disks(part, output_width(context)));
    }
    return 0;
}

int list_arrays(const Context &context) {
    const std::vector<ArrayView> rows = gather_all_arrays(context);
    if (context.json) {
        print_json(context, listing("arrays", rows));
        return 0;
    }
    bool several = false;
    for (const auto &r : rows) {
        several = several || r.controller != 0;
    }
    if (!several) {
        fmt::print(context.out, "{}", render_arrays(rows, output_width(context)));
        return 0;
    }
    // Same rule as for disks: the last row must carry the highest controller number, or later
    // groups would be left out.
    for (int c = 0; !rows.empty() && c <= rows.back().controller; ++c) {
        std::vector<ArrayView> part;
        for (const auto &r : rows) {
            if (r.controller == c) {
                part.push_back(r);
            }
        }
        fmt::print(context.out, "{}Controller {}:\n{}", c ? "\n" : "", c,
                   render_arrays(part, output_width(context)));
    }
    return 0;
}

} // namespace

void register_listings(CommandTable &table) {
    const std::string json = "Print JSON (schema in " TKRAID_DOC_DIR "/TKRAID.md)";
    table.add_json_flag(table.add("controllers", "List the controllers found", list_controllers),
                        json);
    table.add_json_flag(table.add("disks", "List the disks and what they hold", list_disks), json);
    table.add_json_flag(table.add("arrays", "List the arrays and the work under way", list_arrays),
                        json);
}

} // namespace tkraid
