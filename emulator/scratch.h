// Working memory that each thread keeps from one use to the next: the block
// commands and the volume's RAID 5 writes go piece by piece, and a fresh
// buffer per piece would be allocated, zero-filled and handed back to the
// system every time. Its size follows the largest piece asked for, never the
// disk.
#pragma once

#include "parity.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace tkemu {

// Who uses which buffer: the block commands take two at once, the volume's
// writes one of their own.
enum ScratchUse { kScratchBlocks0, kScratchBlocks1, kScratchVolume, kScratchUses };

class Scratch {
public:
    // `bytes` bytes for `use`, aligned for the vector path of the parity XOR;
    // the contents are whatever the last user left.
    static uint8_t *Get(ScratchUse use, size_t bytes) {
        thread_local Scratch scratch[kScratchUses];
        return scratch[use].Reserve(bytes);
    }

private:
    struct AlignedDelete {
        void operator()(uint8_t *data) const {
            ::operator delete[](data, std::align_val_t{kParityAlignment});
        }
    };
    uint8_t *Reserve(size_t bytes) {
        if (bytes > size_) {
            data_.reset(static_cast<uint8_t *>(
                ::operator new[](bytes, std::align_val_t{kParityAlignment})));
            size_ = bytes;
        }
        return data_.get();
    }
    std::unique_ptr<uint8_t, AlignedDelete> data_;
    size_t size_ = 0;
};

} // namespace tkemu
