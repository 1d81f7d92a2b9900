/*
 * Reads the library's progress window on a thread of its own and hands each progress message,
 * split into percentage and phase, to the caller's handler. The window is opened before the object
 * that reads it is built. The destructor raises a flag, waits for the thread to end, and only then
 * closes the window it was reading.
 */
#include "progress_window.h"

#include <atomic>
#include <thread>

#include "TKRaidAPI.h"
#include "TKRaidProgressWindow.h"

namespace tkraid {

namespace {

class LinuxProgressWindow final : public ProgressWindow {
public:
    LinuxProgressWindow(const TKRaidProgressWindow &window, Handler handler)
        : window_(window), handler_(std::move(handler)), thread_([this] { Receive(); }) {}

    ~LinuxProgressWindow() override {
        stopping_ = true;
        thread_.join();
        TKRaidCloseProgressWindow(&window_);
    }

private:
    // Once stopping, reads what is queued without waiting, then ends.
    void Receive() {
        while (true) {
            // Taken before the message call: if the flag rises during the wait, another round
            // still empties the queue.
            const bool last = stopping_;
            TKRaidProgressMessage m{};
            const int got = TKRaidReadProgressMessage(&window_, &m, last ? 0 : 100);
            if (got < 0 || (got == 0 && last)) {
                return;
            }
            if (got == 1 && m.message == WM_RAID_PROGRESS) {
                const auto packed = static_cast<std::uint32_t>(m.lParam);
                handler_(ProgressPercent(packed), ProgressPhase(packed));
            }
        }
    }

    TKRaidProgressWindow window_;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    // Declared last, so that the members Receive uses are built before the thread starts.
    std::thread thread_;
};

} // namespace

std::unique_ptr<ProgressWindow> ProgressWindow::Open(const std::string &title, Handler handler) {
    TKRaidProgressWindow window{};
    if (TKRaidOpenProgressWindow(&window, title.c_str()) != 0) {
        return nullptr;
    }
    return std::make_unique<LinuxProgressWindow>(window, std::move(handler));
}

} // namespace tkraid
