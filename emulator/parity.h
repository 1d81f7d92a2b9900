// XOR parity over sector buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tkemu {

// target[i] ^= source[i] for `bytes` bytes; any alignment, any length.
void XorInto(uint8_t *target, const uint8_t *source, size_t bytes);

// target = the XOR of `count` sources of `bytes` bytes each (zeros for none);
// target is none of the sources. One pass through ISA-L's vector code where
// the build found it and the buffers are 32-byte aligned, else XorInto.
void XorOf(uint8_t *target, const uint8_t *const *sources, int count, size_t bytes);

// Buffers from this alignment on take the vector path of XorOf.
constexpr size_t kParityAlignment = 64;

} // namespace tkemu
