// The Windows directory named by the emulated machine, and sleeping.
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "port.h"

namespace tkraid::platform {

uint32_t GetWindowsDirectory(char *buffer, uint32_t size) {
    std::optional<std::string> directory;
    try {
        directory = tkemu::WindowsDirectory(tkemu::MachineDirectory());
    } catch (...) {
        return 0;
    }
    if (!directory || directory->empty()) {
        return 0;
    }
    auto length = static_cast<uint32_t>(directory->size());
    if (buffer == nullptr || size <= length) {
        return length + 1; // the size needed, terminating zero included
    }
    std::memcpy(buffer, directory->c_str(), length + 1);
    return length;
}

void SleepMilliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace tkraid::platform
