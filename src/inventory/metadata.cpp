// The on-disk configuration block and the small helpers over member masks,
// extent sizes, stripe lengths and array names that several parts share.
#include <bit>
#include <cstring>

#include "inventory/levels.h"
#include "inventory/records.h"

namespace tkraid {

// Validates configuration blocks and does the shared arithmetic on masks, sizes and names, without
// calling the controller or keeping state. The checksum feeds the block test, and the mask count
// feeds the search for a stale member.
uint16_t RaidMetadataChecksum(const RaidMetadata &block) {
    uint8_t bytes[sizeof(RaidMetadata)];
    std::memcpy(bytes, &block, sizeof bytes);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof bytes; i += 2) {
        // Words are put together low byte first by hand, so the sum does not depend on the host's
        // byte order: bytes 01 02 add 0x0201.
        sum += static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8;
    }
    return static_cast<uint16_t>(sum);
}

bool IsValidRaidMetadata(const RaidMetadata &block) {
    // The sum over the whole block, cut to 16 bits, must be zero. An all-zero block meets that as
    // well, and it is the signature that rejects it.
    return block.Signature[0] == 'T' && block.Signature[1] == 'K' &&
           RaidMetadataChecksum(block) == 0 && IsArrayType(block.RaidType);
}

uint8_t CountMaskBits(uint16_t mask, uint8_t n) {
    if (n == 0 || n >= 16) {
        return static_cast<uint8_t>(std::popcount(mask));
    }
    // Keeps the bits below n: mask 10110 in binary with n = 3 leaves 110, so the result is 2.
    auto below = static_cast<uint16_t>(mask & ((1u << n) - 1u));
    return static_cast<uint8_t>(std::popcount(below));
}

uint8_t FirstStaleMember(const DiskArrayInfo &array, const PhysicalDiskInfo *disks) {
    if (disks == nullptr) {
        return kEmptySlot;
    }
    int slots = array.MemberCount < kMaxRecords ? array.MemberCount : kMaxRecords;
    for (int i = 0; i < slots; ++i) {
        uint8_t d = array.MemberDiskIds[i];
        // Only the 14 records of the inventory exist; anything else is no disk.
        if (d == kEmptySlot || d >= kMaxRecords) {
            continue;
        }
        uint16_t mask = disks[d].Metadata.StaleMemberMask;
        if (CountMaskBits(mask, array.MemberCount) == 0) {
            continue;
        }
        for (int j = 0; j < array.MemberCount && j < 16; ++j) {
            if ((mask >> j) & 1u) {
                // The result is the slot the mask names, not slot i of the disk that carries the
                // mask.
                return static_cast<uint8_t>(j);
            }
        }
    }
    return kEmptySlot;
}

uint32_t UsableSectors(uint32_t size) {
    uint32_t usable = size & ~0xFFu;
    // A multiple of 128 gives up a further 256 sectors: 1000 yields 768, and 1024 yields 768 too.
    if ((size & 0x7Fu) == 0) {
        // Sizes below 256 have nothing usable; never wrap around.
        usable = usable >= 256 ? usable - 256 : 0;
    }
    return usable;
}

uint32_t StripeSectors(uint8_t blockSizeCode) {
    // Code 2 gives 8 sectors and code 7 gives 256. The mask keeps the shift below 32, beyond which
    // it would be undefined.
    return 1u << ((blockSizeCode + 1u) & 31u);
}

size_t NameLength(const char (&name)[16]) {
    size_t length = 0;
    while (length < sizeof name && name[length] != '\0') {
        ++length;
    }
    return length;
}

bool SameName(const char (&a)[16], const char (&b)[16]) {
    size_t length = NameLength(a);
    return length == NameLength(b) && std::memcmp(a, b, length) == 0;
}

} // namespace tkraid
