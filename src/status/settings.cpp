#include "status/settings.h"

#include <cstdint>

#include "platform/platform.h"

namespace tkraid {

SettingState ReadSetting(const char *valueName) {
    platform::RegistryKey key = nullptr;
    if (platform::OpenLocalMachineKey(kSettingsKey, platform::kKeyQueryValue, &key) !=
        platform::kRegistrySuccess) {
        return SettingState::Unreadable;
    }
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    const long result = platform::QueryRegistryValue(key, valueName, nullptr, data, &size);
    platform::CloseRegistryKey(key);
    if (result != platform::kRegistrySuccess) {
        return SettingState::Unreadable;
    }
    // The value is taken as a little-endian u32 whatever its stored type; a
    // shorter value leaves the rest of the buffer zero.
    const uint32_t value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                           static_cast<uint32_t>(data[2]) << 16 |
                           static_cast<uint32_t>(data[3]) << 24;
    return value == 1 ? SettingState::Set : SettingState::NotSet;
}

} // namespace tkraid
