// Record layouts are checked here at compile time, and the small helpers over
// them that several parts share live here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TKRaidAPI.h"

namespace tkraid {

constexpr int kMaxRecords = 14;
constexpr uint8_t kEmptySlot = 0xFF;
constexpr uint32_t kSectorSize = 512;
constexpr double kSectorsPerGigabyte = 2097152.0;

// Sum of the block's 64 little-endian 16-bit words (only the low 16 bits count).
uint16_t RaidMetadataChecksum(const RaidMetadata &block);

// "TK" signature, word sum 0, RaidType one of the array levels.
bool IsValidRaidMetadata(const RaidMetadata &block);

// Set bits among bits 0 to n-1 of mask; n of 0 or 16 and above counts all 16.
uint8_t CountMaskBits(uint16_t mask, uint8_t n);

// Lowest slot that a present member's metadata marks stale, 0xFF when none.
uint8_t FirstStaleMember(const DiskArrayInfo &array, const PhysicalDiskInfo *disks /* 14 */);

// Usable size of a free extent: low 8 bits cleared, 256 more off when the low
// 7 bits were zero. Callers make sure the size is at least 256.
uint32_t UsableSectors(uint32_t size);

// Stripe length in sectors for a block size code (2^(code+1), exponent mod 32).
uint32_t StripeSectors(uint8_t blockSizeCode);

// Record-or-index: a copy of `given` when non-null, else the record at `index`
// of a fresh 14-record inventory (all zeros when the fetch fails or the index
// is 14 or more).
PhysicalDiskInfo DiskRecordOrFetch(ControllerHandle handle, uint8_t index,
                                   const PhysicalDiskInfo *given);
DiskArrayInfo ArrayRecordOrFetch(ControllerHandle handle, uint8_t index,
                                 const DiskArrayInfo *given);

// Array name as text: the 16 bytes up to the first zero.
size_t NameLength(const char (&name)[16]);
bool SameName(const char (&a)[16], const char (&b)[16]);

} // namespace tkraid
