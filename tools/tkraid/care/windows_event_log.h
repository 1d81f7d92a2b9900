// tkraid's events in the Windows event log: each event name has a message ID
// of its own in the message table that tkraid.exe carries (event_messages.mc),
// so that the Event Viewer shows a description in the reader's language
// instead of "the description cannot be found".
#pragma once

#include <string>

#include "events.h"

namespace tkraid {

// The event's message ID, with the severity bits of its message; names
// without a message of their own get TKRAID_EVENT_Other's.
unsigned long EventMessageId(const std::string &name);

// The event log's type for a severity (error, warning, information).
unsigned short EventLogType(Severity severity);

// Reports the event under the source "tkraid" in the Application log.
void ReportToEventLog(const Event &event);

// Registers the source "tkraid" with `messageFile` (tkraid.exe's full path)
// holding its messages. Returns "" or what went wrong.
std::string RegisterEventLogSource(const std::string &messageFile);

} // namespace tkraid
