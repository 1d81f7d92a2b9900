// The event log: one JSON object per line (schema in docs/TKRAID.md),
// appended and never rewritten, so that it survives restarts and readers can
// follow it while the monitor writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events.h"

namespace tkraid {

// Appends one event as one line. The line lands whole or not at all (a write
// cut short, as on a full file system, is cut back), and a FIFO or device
// under the path is refused instead of blocking. Throws Failure when the file
// cannot be opened or written.
void AppendEvent(const std::string &path, const Event &event);

// Why the log at `path` cannot be written to, when something other than a
// regular file is there (a FIFO, a device, a folder); nullopt otherwise.
std::optional<std::string> EventLogRefusal(const std::string &path);

// The event's line without the newline. Text that is not valid UTF-8 (names
// from a disk) is written with replacement characters instead of failing.
std::string EventJsonLine(const Event &event);

// A line that is no event: cut off by a crash or changed by hand.
struct DamagedLine {
    std::uint64_t line = 0; // counted from 1
    std::string start;      // its first bytes, for the report
};

// Where a read of the log ended, so that the next read goes on from there.
struct EventLogPosition {
    std::uint64_t end = 0;  // offset after the last whole line read
    std::uint64_t line = 0; // whole lines read before `end`
};

struct EventLogRead {
    std::vector<Event> events;
    std::vector<DamagedLine> damaged;
    EventLogPosition position;
    bool unended = false; // the last line has no newline (yet)
};

// The events from `from` on; a last line without its newline is left for the
// next read. A missing file reads as empty; a path that is no regular file
// throws Failure.
EventLogRead ReadEvents(const std::string &path, EventLogPosition from = {});

} // namespace tkraid
