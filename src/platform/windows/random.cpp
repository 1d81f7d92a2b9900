// The C runtime's generator, so that a seed draws the values Windows programs see.
#include <cstdlib>

#include "platform/platform.h"

namespace tkraid::platform {

void SeedRandom(uint32_t seed) {
    std::srand(seed);
}

int NextRandom() {
    return std::rand();
}

} // namespace tkraid::platform
