// tkraid's events in the Windows event log: every event name has a message of
// its own in tkraid.exe's message table, which formats with the event's
// strings, and the severities map to the log's types.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <windows.h>

#include "windows_event_log.h"

namespace tkraid::testing {
namespace {

// Every event tkraid raises (docs/TKRAID.md's table, the milestones of each
// task and the web console's task events).
std::set<std::string> EventNames() {
    std::set<std::string> names{"ControllerAppeared", "ControllerDisappeared",
                                "BusChanged",         "DiskAdded",
                                "DiskRemoved",        "DiskFailed",
                                "NewArray",           "ArrayRemoved",
                                "DegradedArray",      "ArrayNeedsResync",
                                "ArrayNormal",        "TaskStalled",
                                "TaskResumed",        "SpareActive",
                                "SparesMissing",      "RestartRequired",
                                "TestMessage",        "TaskStarted",
                                "TaskFinished",       "TaskFailed",
                                "ServiceFailed"};
    for (const char *task : {"Rebuild", "Migration", "Resync", "Initialisation"}) {
        for (const char *step : {"Started", "20", "40", "60", "80", "Finished"}) {
            names.insert(std::string(task) + step);
        }
    }
    return names;
}

// The message as the Event Viewer would show it, from tkraid.exe's table.
std::string Formatted(HMODULE exe, unsigned long id, const char *text, const char *controller,
                      const char *name) {
    DWORD_PTR strings[] = {reinterpret_cast<DWORD_PTR>(text),
                           reinterpret_cast<DWORD_PTR>(controller),
                           reinterpret_cast<DWORD_PTR>(name)};
    char buffer[1024] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, exe,
                                   id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
                                   sizeof buffer, reinterpret_cast<va_list *>(strings));
    return n == 0 ? "(no message " + std::to_string(id) + ")" : std::string(buffer, n);
}

class EventLog : public ::testing::Test {
protected:
    void SetUp() override {
        exe_ = LoadLibraryExA(TKRAID_TOOL_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(exe_, nullptr) << GetLastError();
    }
    void TearDown() override { FreeLibrary(exe_); }
    HMODULE exe_ = nullptr;
};

TEST_F(EventLog, EveryEventNameHasAMessageOfItsOwn) {
    const unsigned long other = EventMessageId("NoSuchEvent");
    std::set<unsigned long> ids;
    for (const std::string &name : EventNames()) {
        const unsigned long id = EventMessageId(name);
        EXPECT_NE(id, other) << name << " has no message of its own";
        EXPECT_TRUE(ids.insert(id & 0xFFFF).second)
            << name << " shares the event ID " << (id & 0xFFFF);
        const std::string text =
            Formatted(exe_, id, "array 0 \"db\" lost a member.", "1", name.c_str());
        EXPECT_NE(text.find("Controller 1: array 0 \"db\" lost a member."), std::string::npos)
            << name << ": " << text;
    }
    // Percent signs come out as written.
    EXPECT_NE(Formatted(exe_, EventMessageId("Rebuild40"), "t", "0", "Rebuild40").find("40% done"),
              std::string::npos);
    // An event added without a message still reads with its name.
    EXPECT_NE(Formatted(exe_, other, "text", "-", "NewKind").find("NewKind"), std::string::npos);
}

TEST_F(EventLog, SeveritiesMapToTheLogsTypesAndTheMessagesSeverity) {
    EXPECT_EQ(EventLogType(Severity::Critical), EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(EventLogType(Severity::Warning), EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(EventLogType(Severity::Info), EVENTLOG_INFORMATION_TYPE);
    // The top two bits of a message ID: 1 informational, 2 warning, 3 error.
    EXPECT_EQ(EventMessageId("DegradedArray") >> 30, 3u);
    EXPECT_EQ(EventMessageId("ArrayNeedsResync") >> 30, 2u);
    EXPECT_EQ(EventMessageId("ArrayNormal") >> 30, 1u);
}

} // namespace
} // namespace tkraid::testing
