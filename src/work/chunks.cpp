#include "status/settings.h"
#include "work/engines.h"

namespace tkraid {

std::atomic<uint32_t> CopyChunkSectors{kDefaultChunkSectors};
std::atomic<uint32_t> ParityChunkSectors{kDefaultChunkSectors};

namespace {
constexpr const char *kUseBigUnCache = "UseBigUnCache";
}

void ApplyUseBigUnCache(std::atomic<uint32_t> &chunk, uint32_t big) {
    // Only ever raised: a later run that finds the value changed or gone keeps
    // the big chunk.
    if (ReadSetting(kUseBigUnCache) == SettingState::Set) {
        chunk.store(big, std::memory_order_relaxed);
    }
}

bool UseBigUnCachePermits() {
    return ReadSetting(kUseBigUnCache) != SettingState::NotSet;
}

} // namespace tkraid
