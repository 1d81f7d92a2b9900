// Port devices of the emulated machine: "\\.\ScsiN:" opens port N, and the
// command buffer is answered in-process by the emulated controller.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "port.h"
#include "platform/platform.h"

namespace tkraid::platform {
namespace {

constexpr int kPortCount = 32;

struct Device {
    std::unique_ptr<tkemu::Port> port;
};

// Live handles; a handle not listed here (closed, foreign) is refused rather
// than followed.
std::mutex gDevicesLock;
std::map<void *, std::shared_ptr<Device>> gDevices;

// Accepts exactly "\\.\Scsi" followed by 0 to 31 in plain decimal and ":".
bool ParsePortName(const char *name, int *port) {
    static constexpr char kPrefix[] = "\\\\.\\Scsi";
    if (name == nullptr || std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) {
        return false;
    }
    const char *p = name + sizeof kPrefix - 1;
    int value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits) {
        value = value * 10 + (*p - '0');
    }
    bool leadingZero = digits > 1 && p[-digits] == '0';
    if (digits == 0 || leadingZero || value >= kPortCount || p[0] != ':' || p[1] != '\0') {
        return false;
    }
    *port = value;
    return true;
}

std::shared_ptr<Device> Find(DeviceHandle handle) {
    std::lock_guard<std::mutex> lock(gDevicesLock);
    auto found = gDevices.find(handle);
    return found == gDevices.end() ? nullptr : found->second;
}

} // namespace

DeviceHandle OpenDevice(const char *name) {
    int port = 0;
    if (!ParsePortName(name, &port)) {
        return kInvalidDevice;
    }
    try {
        auto device = std::make_shared<Device>();
        device->port = tkemu::OpenPort(tkemu::MachineDirectory(), port);
        if (device->port == nullptr) {
            return kInvalidDevice;
        }
        std::lock_guard<std::mutex> lock(gDevicesLock);
        gDevices.emplace(device.get(), device);
        return device.get();
    } catch (...) {
        return kInvalidDevice;
    }
}

bool DeviceControl(DeviceHandle device, uint32_t ioctl, void *in, uint32_t inLength, void *out,
                   uint32_t outLength, uint32_t *bytesReturned) {
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    std::shared_ptr<Device> target = Find(device);
    if (target == nullptr || out == nullptr || (in != nullptr && inLength > outLength)) {
        return false;
    }
    // The port answers in place; a separate input buffer is carried over first.
    if (in != nullptr && in != out) {
        std::memmove(out, in, inLength);
    }
    try {
        if (!target->port->Control(ioctl, static_cast<uint8_t *>(out), outLength)) {
            return false;
        }
    } catch (...) {
        return false;
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = outLength;
    }
    return true;
}

int CloseDevice(DeviceHandle device) {
    std::shared_ptr<Device> closed;
    {
        std::lock_guard<std::mutex> lock(gDevicesLock);
        auto found = gDevices.find(device);
        if (found == gDevices.end()) {
            return 0;
        }
        closed = std::move(found->second);
        gDevices.erase(found);
    }
    return 1; // the port goes when its last user is done with it
}

} // namespace tkraid::platform
