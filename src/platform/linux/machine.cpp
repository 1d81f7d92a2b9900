// The emulated machine as the Linux build reports it (TKRaidMachine.h).
#include "platform/linux/machine.h"

#include <cstring>
#include <mutex>

#include "TKRaidMachine.h"
#include "port.h"
#include "status/settings.h"

namespace tkraid::platform {
namespace {

// Remembers how the latest opening of port 0 went and hands that, the machine directory and the
// state of a setting to C callers. RecordPortOpen writes the text and TKRaidMachineError reads it,
// both under this lock.
std::mutex gErrorLock;
std::string gFirstPortError;

// Returns the full length without the terminating zero even when the text was cut: 10 characters
// into a buffer of 4 copy 3 and a zero, and return 10. A size of 0 must skip the block, or size -
// 1 would wrap.
uint32_t CopyOut(const std::string &text, char *buffer, uint32_t size) {
    if (buffer != nullptr && size > 0) {
        const size_t n = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<uint32_t>(text.size());
}

} // namespace

// Only port 0 tells about the machine: later ports are absent on most machines.
void RecordPortOpen(int port, const std::string &error) {
    if (port != 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(gErrorLock);
    // A later successful open passes "" and so clears an earlier error.
    gFirstPortError = error;
}

} // namespace tkraid::platform

extern "C" {

TKRAID_API uint32_t TKRAID_CALL TKRaidMachineDirectory(char *buffer, uint32_t size) {
    try {
        return tkraid::platform::CopyOut(tkemu::MachineDirectory(), buffer, size);
    } catch (...) {
        // No exception may cross the C interface; a failure reads as an empty text of length 0.
        return tkraid::platform::CopyOut("", buffer, size);
    }
}

TKRAID_API int TKRAID_CALL TKRaidMachineSetting(const char *valueName) {
    if (valueName == nullptr) {
        return -1;
    }
    switch (tkraid::ReadSetting(valueName)) {
    case tkraid::SettingState::Set:
        return 1;
    case tkraid::SettingState::NotSet:
        return 0;
    default:
        return -1;
    }
}

TKRAID_API uint32_t TKRAID_CALL TKRaidMachineError(char *buffer, uint32_t size) {
    std::lock_guard<std::mutex> lock(tkraid::platform::gErrorLock);
    return tkraid::platform::CopyOut(tkraid::platform::gFirstPortError, buffer, size);
}

} // extern "C"
