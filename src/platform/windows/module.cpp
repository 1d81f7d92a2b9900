// The file of the module that holds the library: the DLL, or the program it is
// linked into statically.
#include <windows.h>

#include "platform/platform.h"

namespace tkraid::platform {

namespace {
// Any address inside the module identifies it.
const char kModuleAnchor = 0;
} // namespace

bool GetLibraryModulePath(char *buffer, uint32_t size) {
    HMODULE module = nullptr;
    DWORD const flags =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (GetModuleHandleExA(flags, &kModuleAnchor, &module) == FALSE || size == 0) {
        return false;
    }
    DWORD const length = GetModuleFileNameA(module, buffer, size);
    // A path that fills the buffer may have been cut short.
    return length != 0 && length < size;
}

} // namespace tkraid::platform
