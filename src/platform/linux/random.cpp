// The Windows C runtime's rand(): a linear congruential generator whose state
// each thread keeps for itself, so that a seed draws the same values on both
// builds.
#include "platform/platform.h"

namespace tkraid::platform {
namespace {

thread_local uint32_t gState = 1; // the runtime's state before any srand

} // namespace

void SeedRandom(uint32_t seed) {
    gState = seed;
}

int NextRandom() {
    gState = gState * 214013u + 2531011u;
    return static_cast<int>((gState >> 16) & 0x7FFFu);
}

} // namespace tkraid::platform
