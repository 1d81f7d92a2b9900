/*
 * Receives progress messages through a hidden window served by a thread of its own, because
 * Windows delivers posted messages to the thread that created the window. The constructor starts
 * that thread and waits until it reports the window's handle. The window procedure finds the
 * handler through a pointer stored with the window. Closing runs through the same queue: a close
 * request destroys the window, which ends the message loop and lets the destructor join the
 * thread.
 */
#include "progress_window.h"

#include <future>
#include <thread>

#include <windows.h>

#include "TKRaidAPI.h"

namespace tkraid {

namespace {

constexpr const char *kClassName = "tkraid-progress";

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_RAID_PROGRESS) {
        auto *handler =
            reinterpret_cast<ProgressWindow::Handler *>(GetWindowLongPtrA(window, GWLP_USERDATA));
        // For example, 0x00320002 gives 50 percent and phase 2.
        const auto packed = static_cast<std::uint32_t>(lParam);
        // The pointer is still null for a message that arrives before MakeWindow has stored it.
        if (handler) {
            (*handler)(ProgressPercent(packed), ProgressPhase(packed));
        }
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    // WM_CLOSE lands here too; the default handling destroys the window, which brings WM_DESTROY.
    return DefWindowProcA(window, message, wParam, lParam);
}

// A hidden top-level window: FindWindowA does not see message-only windows.
HWND MakeWindow(const std::string &title, ProgressWindow::Handler *handler) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kClassName;
    RegisterClassA(&windowClass); // fails harmlessly when registered already
    HWND window = CreateWindowExA(0, kClassName, title.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, windowClass.hInstance, nullptr);
    if (window) {
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(handler));
    }
    return window;
}

class WindowsProgressWindow final : public ProgressWindow {
public:
    WindowsProgressWindow(const std::string &title, Handler handler, bool &opened)
        : handler_(std::move(handler)) {
        std::promise<HWND> made;
        std::future<HWND> result = made.get_future();
        thread_ = std::thread([this, title, &made] {
            HWND window = MakeWindow(title, &handler_);
            made.set_value(window);
            if (!window) {
                return;
            }
            MSG message;
            while (GetMessageA(&message, nullptr, 0, 0) > 0) {
                DispatchMessageA(&message);
            }
        });
        // Blocks until the thread has made the window or failed to, so `opened` is settled when
        // the constructor returns.
        window_ = result.get();
        opened = window_ != nullptr;
    }

    ~WindowsProgressWindow() override {
        // Queued progress messages are handled before the close request.
        if (window_) {
            PostMessageA(window_, WM_CLOSE, 0, 0);
        }
        // Needed even when no window was made: a thread that has finished stays joinable, and
        // destroying it so would end the process.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    Handler handler_;
    std::thread thread_;
    HWND window_ = nullptr;
};

} // namespace

std::unique_ptr<ProgressWindow> ProgressWindow::Open(const std::string &title, Handler handler) {
    bool opened = false;
    auto window = std::make_unique<WindowsProgressWindow>(title, std::move(handler), opened);
    if (!opened) {
        return nullptr;
    }
    return window;
}

} // namespace tkraid
