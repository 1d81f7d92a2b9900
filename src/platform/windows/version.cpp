// Version resources of module files.
#include <windows.h>
// The platform functions share these names with the ANSI/wide macros.
#undef GetFileVersionInfoSize
#undef GetFileVersionInfo

#include "platform/platform.h"

namespace tkraid::platform {

uint32_t GetFileVersionInfoSize(const char *fileName) {
    DWORD unused = 0;
    return GetFileVersionInfoSizeA(fileName, &unused);
}

bool GetFileVersionInfo(const char *fileName, uint32_t size, void *block) {
    return GetFileVersionInfoA(fileName, 0, size, block) != FALSE;
}

bool QueryVersionValue(const void *block, const char *subBlock, void **value, uint32_t *length) {
    UINT found = 0;
    BOOL const ok = VerQueryValueA(block, subBlock, value, &found);
    *length = found;
    return ok != FALSE;
}

} // namespace tkraid::platform
