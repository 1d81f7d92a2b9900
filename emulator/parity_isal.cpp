#include "parity.h"

#include <isa-l/raid.h>

#include <array>
#include <cstring>

namespace tkemu {
namespace {

// The library's vector code wants 32-byte aligned buffers and at least two
// sources; it takes whole blocks of this many bytes, the tail is done here.
constexpr uintptr_t kVectorAlignment = 32;
constexpr size_t kVectorBlock = 64;
constexpr int kMostSources = 31;

bool Aligned(const void *pointer) {
    return reinterpret_cast<uintptr_t>(pointer) % kVectorAlignment == 0;
}

void XorByLoop(uint8_t *target, const uint8_t *const *sources, int count, size_t bytes) {
    std::memcpy(target, sources[0], bytes);
    for (int i = 1; i < count; ++i) {
        XorInto(target, sources[i], bytes);
    }
}

// The XOR of the first `body` bytes through the library; false if it refused.
bool XorByLibrary(uint8_t *target, const uint8_t *const *sources, int count, size_t body) {
    std::array<void *, kMostSources + 1> vectors{};
    for (int i = 0; i < count; ++i) {
        if (!Aligned(sources[i])) {
            return false;
        }
        vectors[static_cast<size_t>(i)] = const_cast<uint8_t *>(sources[i]);
    }
    vectors[static_cast<size_t>(count)] = target;
    return body <= static_cast<size_t>(INT32_MAX) &&
           xor_gen(count + 1, static_cast<int>(body), vectors.data()) == 0;
}

} // namespace

void XorOf(uint8_t *target, const uint8_t *const *sources, int count, size_t bytes) {
    if (count <= 0) {
        std::memset(target, 0, bytes);
        return;
    }
    const size_t body = bytes / kVectorBlock * kVectorBlock;
    if (count < 2 || count > kMostSources || body == 0 || !Aligned(target) ||
        !XorByLibrary(target, sources, count, body)) {
        XorByLoop(target, sources, count, bytes);
        return;
    }
    if (body == bytes) {
        return;
    }
    std::array<const uint8_t *, kMostSources> tails{};
    for (int i = 0; i < count; ++i) {
        tails[static_cast<size_t>(i)] = sources[i] + body;
    }
    XorByLoop(target + body, tails.data(), count, bytes - body);
}

} // namespace tkemu
