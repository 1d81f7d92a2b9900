#include "interrupt.h"

#include <cstdio>
#include <mutex>

#include <windows.h>

namespace tkraid {

// The console runs a control handler on a thread of its own: the message is
// made there, and the process ends without running anything else (the
// library's loop may be inside a driver command).
struct InterruptNotice::State {
    std::function<std::string()> message;
    bool afterBar = false;
};

namespace {

std::mutex gMutex;
InterruptNotice::State *gActive = nullptr;

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gActive) {
        return FALSE;
    }
    const std::string text =
        (gActive->afterBar ? "\ntkraid: " : "tkraid: ") + gActive->message() + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), kInterruptedExitCode);
    return TRUE;
}

} // namespace

InterruptNotice::InterruptNotice(std::function<std::string()> message, bool afterBar)
    : state_(std::make_unique<State>()) {
    state_->message = std::move(message);
    state_->afterBar = afterBar;
    std::lock_guard<std::mutex> lock(gMutex);
    gActive = state_.get();
    SetConsoleCtrlHandler(OnControl, TRUE);
}

InterruptNotice::~InterruptNotice() {
    SetConsoleCtrlHandler(OnControl, FALSE);
    std::lock_guard<std::mutex> lock(gMutex);
    gActive = nullptr;
}

} // namespace tkraid
