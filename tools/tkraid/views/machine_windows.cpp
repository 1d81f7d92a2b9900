#include <windows.h>

#include "session.h"

namespace tkraid {

std::string NoControllerMessage() {
    return "no RAID controller found.";
}

std::optional<std::string> Raid5WorkRefusal() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    BYTE data[4] = {};
    DWORD size = sizeof data;
    const LONG read = RegQueryValueExA(key, "UseBigUnCache", nullptr, nullptr, data, &size);
    RegCloseKey(key);
    const DWORD value = data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24;
    if (read != ERROR_SUCCESS || value == 1) {
        return std::nullopt;
    }
    return std::string(kRaid5Gate) + ".";
}

} // namespace tkraid
