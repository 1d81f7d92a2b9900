// Registry reads under HKEY_LOCAL_MACHINE.
#include <windows.h>

#include "platform/platform.h"

namespace tkraid::platform {

long OpenLocalMachineKey(const char *subkey, uint32_t access, RegistryKey *key) {
    HKEY opened = nullptr;
    LONG const result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, access, &opened);
    // On failure *key keeps its earlier content, so the returned code must be checked before using
    // it.
    if (result == ERROR_SUCCESS) {
        *key = static_cast<RegistryKey>(opened);
    }
    return result;
}

long QueryRegistryValue(RegistryKey key, const char *name, uint32_t *type, void *data,
                        uint32_t *size) {
    // DWORD is a distinct type from uint32_t, so type and size pass through locals; `size` must
    // not be null.
    DWORD valueType = 0;
    DWORD valueSize = *size;
    LONG const result = RegQueryValueExA(static_cast<HKEY>(key), name, nullptr,
                                         type != nullptr ? &valueType : nullptr,
                                         static_cast<BYTE *>(data), &valueSize);
    // Results are copied back even on failure: a 10-byte value and a 4-byte buffer give
    // kRegistryMoreData with *size 10.
    if (type != nullptr) {
        *type = valueType;
    }
    *size = valueSize;
    return result;
}

void CloseRegistryKey(RegistryKey key) {
    RegCloseKey(static_cast<HKEY>(key));
}

} // namespace tkraid::platform
