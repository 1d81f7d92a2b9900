// The event log read backwards, a page at a time, for the console's history:
// newest first, filtered, and resumable from the offset where a page ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events.h"

namespace tkraid::serve {

struct HistoryFilter {
    std::optional<Severity> atLeast; // this severity or a worse one
    std::string array;               // the array's real name; empty: any
    std::string event;               // the event's name; empty: any
};

struct HistoryPage {
    std::vector<nlohmann::json> events; // newest first, each with its line's "offset"
    // Where the next (older) page starts reading backwards; none at the top of the log.
    std::optional<std::uint64_t> before;
    std::size_t damaged = 0; // lines passed over that are no event
};

// Bytes one page reads at most, so that a filter that matches little still
// answers quickly; the page then ends early with `before` set.
inline constexpr std::uint64_t kHistoryScanBytes = 8u << 20;

// The events that end before `before` (the file's end when none), at most
// `limit`. A last line without its newline (being written) is left out. A
// missing log reads as empty; one that cannot be read throws Failure.
HistoryPage ReadHistory(const std::string &path, std::optional<std::uint64_t> before,
                        std::size_t limit, const HistoryFilter &filter,
                        std::uint64_t scanBytes = kHistoryScanBytes);

} // namespace tkraid::serve
