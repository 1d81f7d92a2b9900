// The emulator's XOR against a byte-by-byte reference, at alignments of every
// buffer and at lengths around the vector code's block, so that the split
// between the parity library and the loops around it loses or repeats no byte.
#include "parity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tkraid::testing {
namespace {

std::vector<uint8_t> Noise(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> data(bytes);
    for (auto &byte : data) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    return data;
}

// A pointer `offset` bytes past the first 64-byte boundary of `data`.
uint8_t *At(std::vector<uint8_t> &data, size_t offset) {
    const auto address = reinterpret_cast<uintptr_t>(data.data());
    return data.data() + (64 - address % 64) % 64 + offset;
}

const size_t kLengths[] = {0, 1, 31, 32, 63, 64, 65, 127, 512, 513, 4096 + 17, 65536};

TEST(Parity, XorIntoMatchesTheByteReferenceAtEveryAlignmentAndLength) {
    for (size_t targetOffset : {0, 8, 16, 32}) {
        for (size_t sourceOffset : {0, 16, 32}) {
            for (size_t length : kLengths) {
                // Guard bytes on both sides of the target must stay as they were.
                auto target = Noise(length + 192, 1);
                auto source = Noise(length + 192, 2);
                uint8_t *start = At(target, targetOffset);
                const uint8_t *from = At(source, sourceOffset);
                auto expected = target;
                const size_t at = static_cast<size_t>(start - target.data());
                for (size_t i = 0; i < length; ++i) {
                    expected[at + i] ^= from[i];
                }
                tkemu::XorInto(start, from, length);
                ASSERT_EQ(target, expected)
                    << "target offset " << targetOffset << ", source offset " << sourceOffset
                    << ", " << length << " bytes";
            }
        }
    }
}

TEST(Parity, XorOfSourcesMatchesTheByteReference) {
    for (int count : {0, 1, 2, 3, 7, 13}) {
        for (size_t offset : {0, 8, 32}) {
            for (size_t length : kLengths) {
                std::vector<std::vector<uint8_t>> sources;
                std::vector<const uint8_t *> pointers;
                for (int i = 0; i < count; ++i) {
                    sources.push_back(Noise(length + 192, 10 + static_cast<uint32_t>(i)));
                }
                for (int i = 0; i < count; ++i) {
                    // Every other source off the alignment the vector code needs.
                    pointers.push_back(At(sources[static_cast<size_t>(i)], i % 2 ? offset : 0));
                }
                auto target = Noise(length + 192, 3);
                uint8_t *start = At(target, offset);
                auto expected = target;
                const size_t at = static_cast<size_t>(start - target.data());
                for (size_t b = 0; b < length; ++b) {
                    uint8_t x = 0;
                    for (const uint8_t *p : pointers) {
                        x ^= p[b];
                    }
                    expected[at + b] = x;
                }
                tkemu::XorOf(start, pointers.data(), count, length);
                ASSERT_EQ(target, expected)
                    << count << " sources, offset " << offset << ", " << length << " bytes";
            }
        }
    }
}

} // namespace
} // namespace tkraid::testing
