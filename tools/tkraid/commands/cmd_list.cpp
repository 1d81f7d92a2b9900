/*
 * Implements the read-only listings of controllers, disks and arrays. Each handler gathers its
 * rows first, then prints them either as one JSON document or as a text table, and returns 0.
 * Disks and arrays are split under controller headings as soon as a row belongs to a controller
 * other than 0; JSON output is not split.
 */
#include <fmt/format.h>

#include "commands.h"
#include "help_text.h"
#include "views.h"

namespace tkraid {

namespace {

// Cut long cells to fit a terminal; a file or a pipe gets them whole.
std::size_t OutputWidth(const Context &context) {
    return context.terminal ? Table::kTerminalWidth : Table::kUnlimited;
}

void PrintJson(const Context &context, const Json &value) {
    fmt::print(context.out, "{}\n", value.dump(2));
}

int ListControllers(const Context &context) {
    const auto rows = GatherControllers();
    // Tested before the JSON branch, so a machine without a controller gives a failure in both
    // output forms, not an empty list.
    if (rows.empty()) {
        throw Failure(NoControllerMessage());
    }
    if (context.json) {
        PrintJson(context, Listing("controllers", rows));
    } else {
        fmt::print(context.out, "{}", RenderControllers(rows));
    }
    return 0;
}

int ListDisks(const Context &context) {
    const std::vector<DiskView> rows = GatherAllDisks(context);
    if (context.json) {
        PrintJson(context, Listing("disks", rows));
        return 0;
    }
    bool several = false;
    for (const auto &r : rows) {
        // One row from a controller other than 0 is enough: rows that all come from controller 1
        // are printed under headings too.
        several = several || r.controller != 0;
    }
    if (!several) {
        fmt::print(context.out, "{}", RenderDisks(rows, OutputWidth(context)));
        return 0;
    }
    // The last row sets the upper bound, so the rows must come in ascending controller order. With
    // rows from controllers 0, 0 and 1, c takes 0 and 1. The empty test keeps back() from being
    // called on an empty vector.
    for (int c = 0; !rows.empty() && c <= rows.back().controller; ++c) {
        std::vector<DiskView> part;
        for (const auto &r : rows) {
            if (r.controller == c) {
                part.push_back(r);
            }
        }
        fmt::print(context.out, "{}Controller {}:\n{}", c ? "\n" : "", c,
                   RenderDisks(part, OutputWidth(context)));
    }
    return 0;
}

int ListArrays(const Context &context) {
    const std::vector<ArrayView> rows = GatherAllArrays(context);
    if (context.json) {
        PrintJson(context, Listing("arrays", rows));
        return 0;
    }
    bool several = false;
    for (const auto &r : rows) {
        several = several || r.controller != 0;
    }
    if (!several) {
        fmt::print(context.out, "{}", RenderArrays(rows, OutputWidth(context)));
        return 0;
    }
    // Same grouping as in ListDisks, with the same need for ascending controllers; the blank line
    // goes before each heading except the first.
    for (int c = 0; !rows.empty() && c <= rows.back().controller; ++c) {
        std::vector<ArrayView> part;
        for (const auto &r : rows) {
            if (r.controller == c) {
                part.push_back(r);
            }
        }
        fmt::print(context.out, "{}Controller {}:\n{}", c ? "\n" : "", c,
                   RenderArrays(part, OutputWidth(context)));
    }
    return 0;
}

} // namespace

void RegisterListings(CommandTable &table) {
    const std::string json = "Print JSON (schema in " + ManualPath() + ")";
    table.AddJsonFlag(table.Add("controllers", "List the controllers found", ListControllers),
                      json);
    table.AddJsonFlag(table.Add("disks", "List the disks and what they hold", ListDisks), json);
    table.AddJsonFlag(table.Add("arrays", "List the arrays and the work under way", ListArrays),
                      json);
}

} // namespace tkraid
