// Array removal: which arrays may be removed, and the removal itself, which
// gives every non-mirror member a blank boot sector with a new disk signature.
#pragma once

#include <cstdint>

#include "TKRaidAPI.h"

namespace tkraid {

constexpr uint32_t kBootSignatureOffset = 440;

// The blank boot sector written to a member: zeros with `signature` as the u32
// at byte 440.
void MakeBlankBootSector(uint8_t (&sector)[512], uint32_t signature);

// The array Removeraid acts on: a copy of `given`, else the record at `index`
// of a fresh inventory. False when there is none (failed read, index beyond
// the arrays read or 14 and above).
bool RemovalTarget(ControllerHandle handle, uint8_t index, const DiskArrayInfo *given,
                   DiskArrayInfo *target);

} // namespace tkraid
