/*
 * Writes events to the Windows Application log and registers the source that lets the Event Viewer
 * find their texts. ReportToEventLog turns the event's name into a message ID and its severity
 * into a log type, then opens and closes the source for that one event. RegisterEventLogSource
 * writes the registry key once, apart from the reporting, and no state is kept between calls.
 */
#include "windows_event_log.h"

#include <fmt/format.h>
#include <windows.h>

#include "event_message_table.h"

namespace tkraid {

namespace {

constexpr char kSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tkraid";

} // namespace

unsigned long EventMessageId(const std::string &name) {
    for (const EventMessage &m : kEventMessages) {
        if (name == m.name) {
            return m.id;
        }
    }
    return TKRAID_EVENT_Other;
}

unsigned short EventLogType(Severity severity) {
    switch (severity) {
    case Severity::Critical:
        return EVENTLOG_ERROR_TYPE;
    case Severity::Warning:
        return EVENTLOG_WARNING_TYPE;
    case Severity::Info:
        return EVENTLOG_INFORMATION_TYPE;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

void ReportToEventLog(const Event &e) {
    HANDLE source = RegisterEventSourceA(nullptr, "tkraid");
    // Without a source handle the event is dropped silently: the function returns nothing, so the
    // caller cannot tell.
    if (!source) {
        return;
    }
    const std::string controller = e.controller < 0 ? "-" : std::to_string(e.controller);
    // The order is fixed: a message refers to these by position, %1 text, %2 controller ("-" when
    // negative), %3 name. The count 3 passed below must match.
    const char *strings[] = {e.text.c_str(), controller.c_str(), e.name.c_str()};
    ReportEventA(source, EventLogType(e.severity), 0, EventMessageId(e.name), nullptr, 3, 0,
                 strings, nullptr);
    DeregisterEventSource(source);
}

std::string RegisterEventLogSource(const std::string &messageFile) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        return fmt::format("cannot create HKLM\\{} (error {})", kSourceKey, rc);
    }
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The size counts the terminating zero, which the registry expects with string data.
    rc = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE *>(messageFile.c_str()),
                        static_cast<DWORD>(messageFile.size() + 1));
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE *>(&types), sizeof types);
    }
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? ""
                               : fmt::format("cannot write HKLM\\{} (error {})", kSourceKey, rc);
}

} // namespace tkraid
