/*
 * Makes real windows and collects the messages queued for them, answers a message box from a
 * second thread, and writes and deletes machine-wide registry values. Windows are created from a
 * class registered on first use. The box watcher starts its thread on construction; the thread
 * polls until it has answered one box or the stop event is set. Read the text after Finish, which
 * waits for the thread that writes it.
 */
#include "windows_helpers.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tkraid::testing {
namespace {

const char kWindowClass[] = "TkraidTestWindow";

void RegisterTestClass() {
    // A static local registers once per process; registering the same class name again would fail.
    static const bool registered = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kWindowClass;
        return RegisterClassA(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
}

} // namespace

TestWindow::TestWindow(const std::string &title) {
    RegisterTestClass();
    window_ = CreateWindowExA(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                              nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    EXPECT_NE(nullptr, window_) << "CreateWindowExA failed: " << GetLastError();
}

TestWindow::~TestWindow() {
    if (window_ != nullptr) {
        DestroyWindow(window_);
    }
}

std::vector<MSG> TestWindow::Take(UINT message) {
    std::vector<MSG> messages;
    MSG msg;
    while (PeekMessageA(&msg, window_, message, message, PM_REMOVE)) {
        messages.push_back(msg);
    }
    return messages;
}

std::string UniqueTitle(const char *what) {
    // Process id and counter keep titles apart across processes running together and within one.
    static std::atomic<int> counter{0};
    return std::string("tkraid test ") + what + " " + std::to_string(GetCurrentProcessId()) + "." +
           std::to_string(++counter);
}

MessageBoxWatcher::MessageBoxWatcher(const char *caption) : caption_(caption) {
    // Manual reset keeps the event set after a wait. It must exist before the thread, which waits
    // on it at once.
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

MessageBoxWatcher::~MessageBoxWatcher() {
    // Set first so that Finish need not run into its timeout; the event is closed after the thread
    // has ended.
    SetEvent(stop_);
    Finish();
    CloseHandle(stop_);
}

bool MessageBoxWatcher::Finish(DWORD timeoutMs) {
    if (thread_ != nullptr) {
        if (WaitForSingleObject(thread_, timeoutMs) != WAIT_OBJECT_0) {
            // On timeout the thread is told to stop and waited for without limit, since it still
            // uses this object.
            SetEvent(stop_);
            WaitForSingleObject(thread_, INFINITE);
        }
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    return seen_ > 0;
}

DWORD WINAPI MessageBoxWatcher::Run(void *self) {
    auto *watcher = static_cast<MessageBoxWatcher *>(self);
    // "#32770" is the dialog class that message boxes use.
    while (WaitForSingleObject(watcher->stop_, 5) == WAIT_TIMEOUT) {
        HWND const box = FindWindowA("#32770", watcher->caption_.c_str());
        if (box == nullptr) {
            continue;
        }
        char text[512] = {};
        // The message text is the box's static control 0xFFFF.
        GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
        // The text is fetched and stored before OK is posted, because the box and its control
        // disappear afterwards.
        watcher->text_ = text;
        InterlockedIncrement(&watcher->seen_);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        return 0;
    }
    return 0;
}

void SetLocalMachineValue(const char *key, const char *name, DWORD type, const void *data,
                          DWORD size) {
    HKEY opened = nullptr;
    // A failed ASSERT returns here, so the lines below have an open key.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE,
                                             nullptr, &opened, nullptr));
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExA(opened, name, 0, type, static_cast<const BYTE *>(data), size));
    RegCloseKey(opened);
}

void SetLocalMachineDword(const char *key, const char *name, DWORD value) {
    SetLocalMachineValue(key, name, REG_DWORD, &value, sizeof value);
}

void DeleteLocalMachineKey(const char *key) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, key);
}

} // namespace tkraid::testing
