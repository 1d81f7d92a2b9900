// A window under a title of our choosing that receives the library's
// progress messages (WM_RAID_PROGRESS) while a long call blocks the main
// thread. One implementation file per operating system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tkraid {

class ProgressWindow {
public:
    // Called from the window's own thread for each message: the percentage
    // and the phase (the high and low word of lParam).
    using Handler = std::function<void(std::uint32_t percent, std::uint32_t phase)>;

    // Opens the window; null when it cannot be made (the work then runs
    // without progress).
    static std::unique_ptr<ProgressWindow> Open(const std::string &title, Handler handler);

    // Closes the window after every message already posted was handled.
    virtual ~ProgressWindow() = default;

protected:
    ProgressWindow() = default;
};

// Splits lParam of a progress message.
inline std::uint32_t ProgressPercent(std::uint32_t lParam) {
    return lParam >> 16;
}
inline std::uint32_t ProgressPhase(std::uint32_t lParam) {
    return lParam & 0xFFFFu;
}

} // namespace tkraid
