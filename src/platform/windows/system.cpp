// System information and waiting.
#include <windows.h>
// The platform functions share these names with the ANSI/wide macros.
#undef GetWindowsDirectory

#include "platform/platform.h"

namespace tkraid::platform {

uint32_t GetWindowsDirectory(char *buffer, uint32_t size) {
    return GetWindowsDirectoryA(buffer, size);
}

void SleepMilliseconds(uint32_t milliseconds) {
    Sleep(milliseconds);
}

} // namespace tkraid::platform
