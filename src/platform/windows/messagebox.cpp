// The one message box the library may show, modal and without an owner.
#include <windows.h>

#include "platform/platform.h"

namespace tkraid::platform {

int ShowMessageBox(const char *text, const char *caption, uint32_t style) {
    return MessageBoxA(nullptr, text, caption, style);
}

} // namespace tkraid::platform
