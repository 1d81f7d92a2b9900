// Port devices: opened and driven with the Windows file and device services.
#include <windows.h>

#include "platform/platform.h"

namespace tkraid::platform {

DeviceHandle OpenDevice(const char *name) {
    HANDLE const device =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    // INVALID_HANDLE_VALUE is the same all-ones value as kInvalidDevice.
    return device == INVALID_HANDLE_VALUE ? kInvalidDevice : static_cast<DeviceHandle>(device);
}

bool DeviceControl(DeviceHandle device, uint32_t ioctl, void *in, uint32_t inLength, void *out,
                   uint32_t outLength, uint32_t *bytesReturned) {
    // Without an overlapped structure Windows requires a byte-count variable.
    DWORD returned = 0;
    BOOL const done = DeviceIoControl(static_cast<HANDLE>(device), ioctl, in, inLength, out,
                                      outLength, &returned, nullptr);
    if (bytesReturned != nullptr) {
        *bytesReturned = returned;
    }
    return done != FALSE;
}

int CloseDevice(DeviceHandle device) {
    return CloseHandle(static_cast<HANDLE>(device));
}

} // namespace tkraid::platform
