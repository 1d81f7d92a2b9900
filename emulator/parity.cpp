#include "parity.h"

#include <cstring>

namespace tkemu {

void XorInto(uint8_t *target, const uint8_t *source, size_t bytes) {
    size_t i = 0;
    // Word-wise through memcpy so that unaligned buffers are fine. A loop
    // that updates its target in place is as fast as the vector library's
    // (whose stores bypass the cache) for buffers that are written out next.
    for (; i + 8 <= bytes; i += 8) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, target + i, 8);
        std::memcpy(&b, source + i, 8);
        a ^= b;
        std::memcpy(target + i, &a, 8);
    }
    for (; i < bytes; ++i) {
        target[i] ^= source[i];
    }
}

} // namespace tkemu
