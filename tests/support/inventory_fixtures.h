// Small record builders for tests of the inventory and the parts above it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "TKRaidAPI.h"

namespace tkraid::testing {

// Makes the block's 64 words sum to 0 by adjusting the reserved word at
// bytes 2 and 3; the signature is left as it is.
void SealMetadata(RaidMetadata &block);

// A block that IsValidRaidMetadata accepts: "TK", the type, the name, the
// disk's tag listed in slot `slot` of MemberTags, sealed.
RaidMetadata MakeMetadata(uint8_t raidType, uint32_t diskTag, const std::string &name = "array",
                          int slot = 0);

// A plain hard disk (type 1) with a model name stored in ATA word order.
PhysicalDiskInfo MakeDisk(uint8_t diskId, uint32_t capacity, const std::string &model = "MODEL",
                          uint8_t channel = 0);

// Stores `model` (at most 40 characters, space padded) in ATA word order.
void SetModelName(PhysicalDiskInfo &disk, const std::string &model);

DiskArrayInfo MakeArray(uint8_t arrayId, uint8_t raidType, uint32_t sizeSectors,
                        std::initializer_list<uint8_t> members);

} // namespace tkraid::testing
