// The array definition builder: the 321-byte definition of a new array, its
// member sizes and tags, and the command that hands it to the driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TKRaidAPI.h"

namespace tkraid {

// Mode values of an ArrayDefinition.
constexpr uint16_t kModeNewArray = 3;
constexpr uint16_t kModeKeepData = 11;

// Member tags are drawn from this range; a slot's tag with its low four bits
// cleared is what the driver lists for the slot.
constexpr int kLowestTag = 16;
constexpr uint32_t kTagSlotMask = ~0xFu;

// The payload of TkbApCreateDiskArray: 321 bytes, packed, little-endian.
#pragma pack(push, 1)
struct ArrayDefinition {
    uint8_t RaidType;
    char Name[16];
    uint32_t MemberStartHigh[14];
    uint32_t MemberSizeHigh[14];
    uint32_t MemberSizeLow[14];
    uint32_t DiskTagsByDisk[14]; // indexed by DiskId, not by slot
    uint32_t MemberTags[14];     // by slot, low four bits cleared
    uint16_t Mode;
    uint8_t BlockSizeCode;
    uint32_t ReferenceSlot;
    uint8_t FromDisk;
    uint8_t Reserved305[16];
};
#pragma pack(pop)

static_assert(sizeof(ArrayDefinition) == 321);
static_assert(offsetof(ArrayDefinition, RaidType) == 0);
static_assert(offsetof(ArrayDefinition, Name) == 1);
static_assert(offsetof(ArrayDefinition, MemberStartHigh) == 17);
static_assert(offsetof(ArrayDefinition, MemberSizeHigh) == 73);
static_assert(offsetof(ArrayDefinition, MemberSizeLow) == 129);
static_assert(offsetof(ArrayDefinition, DiskTagsByDisk) == 185);
static_assert(offsetof(ArrayDefinition, MemberTags) == 241);
static_assert(offsetof(ArrayDefinition, Mode) == 297);
static_assert(offsetof(ArrayDefinition, BlockSizeCode) == 299);
static_assert(offsetof(ArrayDefinition, ReferenceSlot) == 300);
static_assert(offsetof(ArrayDefinition, FromDisk) == 304);
static_assert(offsetof(ArrayDefinition, Reserved305) == 305);

// Draws the member tags of slots 0 to count-1 from the generator as it is
// seeded: each of 16 to 32767, its slot value (low four bits cleared) unlike
// every earlier slot's and every one of `takenSlotValues` (the tags of the
// arrays already there); a value that collides is drawn again.
void DrawMemberTags(int count, const uint32_t *takenSlotValues, int takenCount, uint32_t *tags);

// Builds the definition of `request` (DiskIds in slot order) and sends it.
// existing non-zero: the members keep their data (mode 11, referenceSlot and a
// non-zero givenSize are used). Returns 0 when nothing was sent (the disk
// inventory could not be read, or the members' free extents give no sound
// size), else the low byte of the command's result.
uint8_t SendArrayDefinition(ControllerHandle handle, RaidRequest request, int existing,
                            uint32_t referenceSlot, uint32_t givenSize, uint8_t fromDisk);

} // namespace tkraid
