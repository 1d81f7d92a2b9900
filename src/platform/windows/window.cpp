// Progress windows: found by title, sent messages without waiting.
#include <windows.h>

#include "platform/platform.h"

namespace tkraid::platform {

WindowHandle FindWindowByTitle(const char *title) {
    return static_cast<WindowHandle>(FindWindowA(nullptr, title));
}

bool PostWindowMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return PostMessageA(static_cast<HWND>(window), message, static_cast<WPARAM>(wParam),
                        static_cast<LPARAM>(lParam)) != FALSE;
}

} // namespace tkraid::platform
