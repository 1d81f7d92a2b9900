/*
 * Builds the file names the mount shows and looks volumes up by. Uid 0 means a plain disk; array 3
 * of type 4 named "my data" becomes "array3-raid5-my_data".
 */
#include "mount.h"

namespace lab {

// The table is indexed by raidType, so its order matters; types from 5 up become "array".
static const char *LevelName(uint8_t raidType) {
    static const char *const names[] = {"raid0", "raid1", "raid10", "jbod", "raid5"};
    return raidType < 5 ? names[raidType] : "array";
}

std::string VolumeFileName(const tkemu::VolumeEntry &entry) {
    if (entry.id.uid == 0) {
        return "disk" + std::to_string(entry.id.disk);
    }
    std::string name = "array" + std::to_string(entry.arrayId) + "-" + LevelName(entry.raidType);
    if (entry.name.empty()) {
        return name;
    }
    name += '-';
    for (const char c : entry.name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        name += plain ? c : '_';
    }
    return name;
}

} // namespace lab
