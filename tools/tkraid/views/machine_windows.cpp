/*
 * Supplies the Windows answers about controllers, the system disk and RAID 5 work. Only the RAID 5
 * check looks at the system, reading one registry value of the driver; the other functions return
 * fixed text, and the controller stamp is always empty.
 */
#include <windows.h>

#include "session.h"

namespace tkraid {

std::string NoControllerMessage() {
    return "no RAID controller found.";
}

std::string ControllerSetStamp() {
    return "";
}

std::string NoSystemDiskAdvice() {
    return "it looks for the disk signature that HKLM\\SYSTEM\\MountedDevices records for the "
           "Windows drive, which a system started from a GPT disk or from another controller does "
           "not have. Remove the array in the controller's own setup utility at start-up, which "
           "sees the system disk itself.";
}

std::optional<std::string> Raid5WorkRefusal() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        // A key that cannot be opened leaves the setting unknown, and an unknown setting does not
        // block the work.
        return std::nullopt;
    }
    BYTE data[4] = {};
    DWORD size = sizeof data;
    const LONG read = RegQueryValueExA(key, "UseBigUnCache", nullptr, nullptr, data, &size);
    RegCloseKey(key);
    // The four bytes are joined lowest first: 01 00 00 00 gives 1. The top byte is cast before its
    // shift, since as an int it could reach the sign bit.
    const DWORD value = data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24;
    // A failed read, such as a value that is absent or longer than four bytes, also passes. Only a
    // value that was read and is not 1 refuses.
    if (read != ERROR_SUCCESS || value == 1) {
        return std::nullopt;
    }
    return std::string(kRaid5Gate) + ".";
}

} // namespace tkraid
