// The library's switches: 32-bit values under the RAID driver's service key,
// read afresh each time they matter and never written.
#pragma once

namespace tkraid {

constexpr const char *kSettingsKey = "SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private";

// What one read of a switch found.
enum class SettingState {
    Set,        // read, and the 32-bit value is 1
    NotSet,     // read, and the value is anything else
    Unreadable, // key or value missing, or the value is longer than 4 bytes
};

// Opens the settings key, reads `valueName` into a 4-byte buffer (type not
// looked at) and closes the key.
SettingState ReadSetting(const char *valueName);

} // namespace tkraid
