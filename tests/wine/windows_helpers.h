// Helpers of the Windows tests: a window that collects its posted messages, a
// watcher that answers a message box, and registry values set for one test.
#pragma once

#include <windows.h>
// The platform interface uses these names for its own functions.
#undef GetWindowsDirectory
#undef GetFileVersionInfoSize
#undef GetFileVersionInfo

#include <string>
#include <vector>

namespace tkraid::testing {

// A hidden top-level window under a title of its own. Messages posted to it
// queue up in the creating thread until Take() reads them.
class TestWindow {
public:
    explicit TestWindow(const std::string &title);
    ~TestWindow();
    TestWindow(const TestWindow &) = delete;
    TestWindow &operator=(const TestWindow &) = delete;

    HWND Handle() const { return window_; }
    // Every queued message with this number, oldest first.
    std::vector<MSG> Take(UINT message);

private:
    HWND window_ = nullptr;
};

// A title no other test uses.
std::string UniqueTitle(const char *what);

// Waits in a thread of its own for a message box with this caption, reads its
// text and presses OK.
class MessageBoxWatcher {
public:
    explicit MessageBoxWatcher(const char *caption);
    ~MessageBoxWatcher();
    MessageBoxWatcher(const MessageBoxWatcher &) = delete;
    MessageBoxWatcher &operator=(const MessageBoxWatcher &) = delete;

    // Waits for the thread; true when it found and dismissed a box.
    bool Finish(DWORD timeoutMs = 10000);
    int BoxesSeen() const { return seen_; }
    const std::string &Text() const { return text_; }

private:
    static DWORD WINAPI Run(void *self);

    std::string caption_;
    std::string text_;
    HANDLE thread_ = nullptr;
    HANDLE stop_ = nullptr;
    volatile LONG seen_ = 0;
};

// HKEY_LOCAL_MACHINE values written by a test and removed again.
void SetLocalMachineValue(const char *key, const char *name, DWORD type, const void *data,
                          DWORD size);
void SetLocalMachineDword(const char *key, const char *name, DWORD value);
void DeleteLocalMachineKey(const char *key);

} // namespace tkraid::testing
