/*
 * Copies the first source over the target, whose old contents never count, then folds in the
 * others.
 */
#include "parity.h"

#include <cstring>

namespace tkemu {

void XorOf(uint8_t *target, const uint8_t *const *sources, int count, size_t bytes) {
    if (count <= 0) {
        std::memset(target, 0, bytes);
        return;
    }
    std::memcpy(target, sources[0], bytes);
    for (int i = 1; i < count; ++i) {
        XorInto(target, sources[i], bytes);
    }
}

} // namespace tkemu
