// Port devices of the emulated machine: "\\.\ScsiN:" opens port N, and the
// command buffer is answered in-process by the emulated controller.
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "platform/linux/machine.h"
#include "platform/platform.h"
#include "port.h"

namespace tkraid::platform {
namespace {

constexpr int kPortCount = 32;

struct Device {
    std::unique_ptr<tkemu::Port> port;
    int users = 0;       // DeviceControl calls in flight
    bool closed = false; // deleted by the last user
};

// Live handles; a handle not listed here (closed, foreign) is refused rather
// than followed.
std::mutex gDevicesLock;
std::set<Device *> gDevices;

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

// Marks the device in use; null when the handle is not a live device.
Device *Acquire(DeviceHandle handle) {
    std::lock_guard<std::mutex> lock(gDevicesLock);
    auto found = gDevices.find(static_cast<Device *>(handle));
    if (found == gDevices.end()) {
        return nullptr;
    }
    ++(*found)->users;
    return *found;
}

void Release(Device *device) {
    std::lock_guard<std::mutex> lock(gDevicesLock);
    if (--device->users == 0 && device->closed) {
        delete device;
    }
}

bool Control(Device *device, uint32_t ioctl, uint8_t *buffer, uint32_t length) {
    try {
        return device->port->Control(ioctl, buffer, length);
    } catch (...) {
        return false;
    }
}

} // namespace

DeviceHandle OpenDevice(const char *name) {
    int port = 0;
    if (!ParsePortName(name, &port)) {
        return kInvalidDevice;
    }
    try {
        auto device = std::make_unique<Device>();
        std::string error;
        device->port = tkemu::OpenPort(tkemu::MachineDirectory(), port, &error);
        RecordPortOpen(port, device->port ? std::string() : error);
        if (device->port == nullptr) {
            return kInvalidDevice;
        }
        std::lock_guard<std::mutex> lock(gDevicesLock);
        gDevices.insert(device.get());
        return device.release();
    } catch (...) {
        return kInvalidDevice;
    }
}

bool DeviceControl(DeviceHandle device, uint32_t ioctl, void *in, uint32_t inLength, void *out,
                   uint32_t outLength, uint32_t *bytesReturned) {
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    if (out == nullptr || (in != nullptr && inLength > outLength)) {
        return false;
    }
    Device *target = Acquire(device);
    if (target == nullptr) {
        return false;
    }
    // The port answers in place; a separate input buffer is carried over first.
    if (in != nullptr && in != out) {
        std::memmove(out, in, inLength);
    }
    bool done = Control(target, ioctl, static_cast<uint8_t *>(out), outLength);
    Release(target);
    if (done && bytesReturned != nullptr) {
        *bytesReturned = outLength;
    }
    return done;
}

int CloseDevice(DeviceHandle device) {
    std::lock_guard<std::mutex> lock(gDevicesLock);
    auto found = gDevices.find(static_cast<Device *>(device));
    if (found == gDevices.end()) {
        return 0;
    }
    Device *closing = *found;
    gDevices.erase(found);
    if (closing->users == 0) {
        delete closing;
    } else {
        closing->closed = true; // the last DeviceControl in flight deletes it
    }
    return 1;
}

} // namespace tkraid::platform
