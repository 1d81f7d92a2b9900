// The rows of the listings, gathered once through the library and then
// shown as a table or as JSON (schema in docs/TKRAID.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session.h"
#include "table.h"

namespace tkraid {

using Json = nlohmann::ordered_json;

struct ControllerView {
    int index = -1; // number for --controller; -1 when it does not support the tool
    bool supportsTool = false;
    int windowStatus = 0; // GetWindowStatus result
    std::uint32_t windowValue = 0;
    int disks = 0;
    int arrays = 0;
};

struct DiskView {
    int controller = 0;
    unsigned id = 0;
    unsigned channel = 0;
    std::string position; // "Master", "Slave" or a port-multiplier port
    std::string kind;
    std::string model;  // as stored: Windows code page
    std::string serial; // as stored
    std::uint32_t capacitySectors = 0;
    float capacityGb = 0;
    std::string status;           // what the tool makes of the record: "Normal", "Failed", ...
    std::uint32_t statusBits = 0; // the controller's status bits for the disk
    std::optional<std::string> memberState; // "current" or "stale" for array members
    std::optional<std::string> arrayName;   // as stored on the disk
    std::optional<std::string> formerOf; // the array it was replaced in and still has a record of
    std::optional<unsigned> arrayType;
    std::uint32_t freeSectors = 0;
    bool available = false; // free and not the system disk
    bool system = false;
};

struct TaskView {
    unsigned kind = 0;
    std::optional<std::uint32_t> percent;
};

struct ArrayView {
    int controller = 0;
    unsigned index = 0;       // the number shown and typed: the ArrayId (array_reference.h)
    std::size_t position = 0; // in the library's list, for the calls that take an index
    unsigned arrayId = 0;
    std::string name; // as stored: Windows code page
    unsigned raidType = 0;
    std::string level;
    std::uint32_t sizeSectors = 0;
    std::optional<unsigned> blockCode; // for striped levels
    std::string block;
    unsigned state = 0;
    std::vector<int> members;  // slot order, -1 empty
    std::vector<bool> current; // per slot: the member's block marks its data current
    unsigned present = 0;
    std::optional<TaskView> task;
    bool system = false;
    HealthReading health;
    std::vector<bool> stale; // per slot: the array marks the member out of date
};

std::vector<ControllerView> GatherControllers();
std::vector<DiskView> GatherDisks(ControllerHandle handle, int controller);
std::vector<ArrayView> GatherArrays(ControllerHandle handle, int controller,
                                    const Inventory &inventory);

// The rows of every controller, or of the one `context.controller` names.
// Throws Failure when there is no controller.
std::vector<DiskView> GatherAllDisks(const Context &context);
std::vector<ArrayView> GatherAllArrays(const Context &context);

// The task under way on each listed array, by the four progress queries.
std::vector<std::optional<TaskView>> ArrayTasks(const Inventory &inventory);

std::string RenderControllers(const std::vector<ControllerView> &rows);
// `width`: the terminal's; Table::kUnlimited cuts nothing (output to a file or pipe).
std::string RenderDisks(const std::vector<DiskView> &rows,
                        std::size_t width = Table::kTerminalWidth);
std::string RenderArrays(const std::vector<ArrayView> &rows,
                         std::size_t width = Table::kTerminalWidth);
std::string TaskText(const std::optional<TaskView> &task);

// What to run for an array whose health is not ok, "" when there is nothing a
// command can do (or the task under way will do it). `several`: the machine
// has more than one controller, so the command names its controller.
std::string HealthAdvice(const ArrayView &row, bool several);

Json ToJson(const ControllerView &row);
Json ToJson(const DiskView &row);
Json ToJson(const ArrayView &row);

// {"schema": 1, "<key>": [...]}
template <typename Row> Json Listing(const char *key, const std::vector<Row> &rows) {
    Json list = Json::array();
    for (const Row &row : rows) {
        list.push_back(ToJson(row));
    }
    return Json{{"schema", 1}, {key, list}};
}

} // namespace tkraid
