// The event log: one JSON object per line (schema in docs/TKRAID.md),
// appended and never rewritten, so that it survives restarts and readers can
// follow it while the monitor writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "events.h"

namespace tkraid {

// Appends one event as one line, written with a single call and flushed, so
// that a reader never sees half a line from a finished write. Throws Failure
// when the file cannot be opened or written.
void AppendEvent(const std::string &path, const Event &event);

// The event's line without the newline. Text that is not valid UTF-8 (names
// from a disk) is written with replacement characters instead of failing.
std::string EventJsonLine(const Event &event);

struct EventLogRead {
    std::vector<Event> events;
    std::uint64_t end = 0; // offset after the last whole line read
    unsigned skipped = 0;  // lines that are not events (e.g. cut off by a crash)
};

// The events from byte `offset` on; a last line without its newline is left
// for the next read. A missing file reads as empty.
EventLogRead ReadEvents(const std::string &path, std::uint64_t offset = 0);

} // namespace tkraid
