// XOR parity over sector buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tkemu {

// target[i] ^= source[i] for `bytes` bytes.
void XorInto(uint8_t *target, const uint8_t *source, size_t bytes);

} // namespace tkemu
