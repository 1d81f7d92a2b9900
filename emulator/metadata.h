// What the controller keeps in the last sector of each member disk: the
// 128-byte RaidMetadata block the library reads, then two copies of the
// controller's own array record. The record is the truth; the block is drawn
// from it. An update overwrites the copy that does not hold the newest valid
// record, so a write cut short leaves that record intact; the newest valid
// copy among all members wins.
#pragma once

#include "TKRaidAPI.h"

#include <cstddef>
#include <cstdint>

namespace tkemu {

constexpr uint16_t kFlagCurrent = 4; // MemberFlags: the member holds current data

// The codes of the public header, under the emulator's names.
enum ArrayStateCode : uint8_t {
    kStateNormal = TKRAID_STATE_NORMAL,
    kStateNeedsResync = TKRAID_STATE_NEEDS_RESYNC,
    kStateCritical = TKRAID_STATE_CRITICAL,
    kStateRebuilding = TKRAID_STATE_REBUILDING,
    kStateMigrating = TKRAID_STATE_MIGRATING,
    kStateInitializing = TKRAID_STATE_INITIALIZING,
};

enum TaskKindCode : uint8_t {
    kTaskNone = 0,
    kTaskMigration = TKRAID_TASK_CREATE_FROM_DISK,
    kTaskParityInit = TKRAID_TASK_RAID5_INIT,
    kTaskRebuild = TKRAID_TASK_REBUILD,
    kTaskResync = TKRAID_TASK_RESYNC,
};

enum RecordFlags : uint8_t {
    kRecordRebuilt = 1, // a rebuild ran since the array was made
    kRecordUnclean = 2, // a write to the volume was under way: the copies may differ
};

#pragma pack(push, 1)
struct ArrayRecord {
    char magic[4]; // "TKAR"
    uint16_t version;
    uint16_t length;
    uint32_t checksum; // FNV-1a of the record with this field zero
    uint64_t generation;
    uint64_t uid; // identity of the array, kept across redefinitions
    uint8_t arrayId;
    uint8_t slot; // this disk's slot
    uint8_t memberCount;
    uint8_t raidType;
    uint8_t blockSizeCode;
    uint8_t state;
    uint8_t taskKind;
    uint8_t flags;
    uint32_t taskPosition;
    uint32_t taskPosition2;
    uint16_t staleMask;
    uint8_t taskTarget; // slot + 1 that a rebuild or resync rewrites; 0 none recorded
    uint8_t reserved;
    char name[16];
    uint32_t memberTags[14]; // whole tags by slot
    uint32_t memberSizes[14];
};
#pragma pack(pop)
static_assert(sizeof(ArrayRecord) == 176);
static_assert(offsetof(ArrayRecord, generation) == 12);
static_assert(offsetof(ArrayRecord, taskPosition) == 36);
static_assert(offsetof(ArrayRecord, taskTarget) == 46);
static_assert(offsetof(ArrayRecord, name) == 48);
static_assert(offsetof(ArrayRecord, memberSizes) == 120);

constexpr size_t kRecordOffsets[2] = {128, 320};

uint16_t MetadataWordSum(const RaidMetadata &block);

// The RaidMetadata block that the record describes for its own disk.
RaidMetadata RenderMetadata(const ArrayRecord &record);

// The newest valid record copy of a metadata sector; false when none.
// `copy` (optional) receives which of the two copies it is.
bool ReadRecord(const uint8_t *sector, ArrayRecord *record, int *copy = nullptr);

// Fills in magic, version, length and checksum of `count` records. The
// records of one array's members are sealed together: each checksum is a
// chain of dependent multiplications, and side by side the chains overlap.
void SealRecords(ArrayRecord *records, int count);

// Stores the sealed `record` into the copy of the sector that does not hold
// the newest valid record, then the block drawn from it. `newest` names the
// copy that holds the newest valid record when the caller knows it (the
// sector unchanged since it read or wrote it), else -1 and the copies are
// checked. Returns the copy written.
int WriteSealedRecord(uint8_t *sector, const ArrayRecord &record, int newest = -1);

// The same for one record, sealed here.
int WriteRecord(uint8_t *sector, ArrayRecord record, int newest = -1);

// Whether the sector still holds what a command read from it: `record` as
// its newest valid record, found in copy `copy` (-1 when not known), or no
// valid record when `record` is null. Compares bytes; a checksum is computed
// only where the other copy claims a newer generation.
bool SectorHolds(const uint8_t *sector, const ArrayRecord *record, int copy);

// Clears the block and both record copies: the disk becomes plain.
void ClearMetadata(uint8_t *sector);

} // namespace tkemu
