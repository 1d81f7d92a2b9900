// The tools' work guard on Windows (LockFileEx on a lock file): a second
// guard of the same array is refused, in this process and in another, the
// refusal names the holder's process and work, and a holder that is killed
// leaves no guard behind. Its own main: run as `--hold NAME EVENT`, the
// program is the other process, holding array NAME's guard until killed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <windows.h>

#include "failure.h"
#include "work_guard.h"

namespace tkraid::testing {
namespace {

// The holding process, killed at the end of the test however it ends.
struct HolderProcess {
    PROCESS_INFORMATION info{};
    void Kill() {
        if (info.hProcess != nullptr) {
            TerminateProcess(info.hProcess, 9);
            WaitForSingleObject(info.hProcess, 30000);
            CloseHandle(info.hProcess);
            CloseHandle(info.hThread);
            info = {};
        }
    }
    ~HolderProcess() { Kill(); }
};

// A lock folder of this test's own, which a child started from here inherits.
class WindowsGuard : public ::testing::Test {
protected:
    void SetUp() override {
        char temp[MAX_PATH + 1] = {};
        ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
        folder_ = std::string(temp) + "tkraid-guard-" + std::to_string(GetCurrentProcessId());
        // The C runtime's copy, which getenv reads, and the process's, which a child inherits.
        ASSERT_EQ(_putenv_s("TKRAID_LOCK_DIR", folder_.c_str()), 0);
        ASSERT_TRUE(SetEnvironmentVariableA("TKRAID_LOCK_DIR", folder_.c_str()));
    }
    void TearDown() override {
        _putenv_s("TKRAID_LOCK_DIR", "");
        SetEnvironmentVariableA("TKRAID_LOCK_DIR", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Starts this program holding array `name`'s guard; false when it did
    // not signal that it holds it.
    bool StartHolder(const std::string &name, HolderProcess *child) {
        const std::string event = "tkraid-guard-held-" + std::to_string(GetCurrentProcessId());
        HANDLE held = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
        char self[MAX_PATH + 1] = {};
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        std::string line = "\"" + std::string(self) + "\" --hold " + name + " " + event;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        const bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                            nullptr, nullptr, &startup, &child->info) != 0;
        const bool ok = started && WaitForSingleObject(held, 30000) == WAIT_OBJECT_0;
        CloseHandle(held);
        return ok;
    }

    std::string folder_;
};

TEST_F(WindowsGuard, OneHolderPerArrayInThisProcess) {
    const ArrayRef data{0, "data"};
    WorkHolder holder;
    {
        auto first = WorkGuard::TryAcquire(data, "rebuilding", &holder);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(WorkGuard::TryAcquire(data, "removing", &holder).has_value());
        EXPECT_EQ(holder.pid, GetCurrentProcessId());
        EXPECT_EQ(holder.work, "rebuilding");
        EXPECT_TRUE(WorkGuard::TryAcquire({0, "other"}, "x", nullptr).has_value());
    }
    EXPECT_FALSE(ReadWorkHolder(data).has_value());
    EXPECT_TRUE(WorkGuard::TryAcquire(data, "removing", nullptr).has_value());
}

TEST_F(WindowsGuard, AnotherProcessIsRefusedByNameUntilTheHolderIsKilled) {
    const ArrayRef data{0, "data"};
    HolderProcess child;
    ASSERT_TRUE(StartHolder(data.name, &child));
    const std::string expected =
        "process " + std::to_string(child.info.dwProcessId) + " (migrating)";
    const auto holder = ReadWorkHolder(data);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->Text(), expected);
    try {
        GuardWork(data, "removing", "array 0 \"data\"");
        ADD_FAILURE() << "a second process took the guard";
    } catch (const Failure &refused) {
        EXPECT_NE(std::string(refused.what()).find("being worked on by " + expected),
                  std::string::npos)
            << refused.what();
    }
    child.Kill();
    EXPECT_FALSE(ReadWorkHolder(data).has_value());
    EXPECT_TRUE(WorkGuard::TryAcquire(data, "rebuilding", nullptr).has_value());
}

// The other process: holds the guard, tells the test, waits to be killed.
int Hold(const std::string &name, const std::string &event) {
    auto guard = WorkGuard::TryAcquire({0, name}, "migrating", nullptr);
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, event.c_str());
    if (!guard || held == nullptr) {
        return 1;
    }
    SetEvent(held);
    Sleep(INFINITE);
    return 0;
}

} // namespace
} // namespace tkraid::testing

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--hold") {
        return tkraid::testing::Hold(argv[2], argv[3]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
