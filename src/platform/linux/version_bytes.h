// Little-endian reads and range checks over untrusted bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkraid::platform::version {

// True when [offset, offset + length) lies within `size` bytes.
inline bool InRange(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

inline uint16_t Read16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t Read32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t Read64(const uint8_t *p) {
    return static_cast<uint64_t>(Read32(p)) | static_cast<uint64_t>(Read32(p + 4)) << 32;
}

inline size_t AlignUp4(size_t value) {
    return (value + 3) & ~static_cast<size_t>(3);
}

// A module file whose parts are read where a lookup needs them: from bytes in
// memory, or from an open file descriptor, so that the size of the file does
// not matter and only what is looked at is read.
struct FileBytes {
    const uint8_t *memory = nullptr; // the whole file, or null to read `fd`
    int fd = -1;
    uint64_t size = 0;
};

// `length` bytes at `offset` into `out` (resized to fit). False when the range
// leaves the file or cannot be read.
bool ReadBytes(const FileBytes &file, uint64_t offset, size_t length, std::vector<uint8_t> *out);

} // namespace tkraid::platform::version
