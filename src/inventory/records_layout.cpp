// Compile-time proof that the public records have their wire layout.
#include <bit>
#include <cstddef>

#include "channel/commands.h"
#include "inventory/records.h"

namespace tkraid {
namespace {

// Turns the byte positions that other code relies on into compile errors, with no code or data
// produced at run time. One macro compares a field's offset within its record; a second, further
// down, adds the header length first, because requests are placed behind a header in the command
// buffer. Size assertions stand beside the offsets so that growth after the last listed field is
// caught too. Both macros are undefined at the end.
#define TKRAID_CHECK_FIELD(record, field, offset)                                                  \
    static_assert(offsetof(record, field) == (offset), #record "." #field " is misplaced")

// MemberFlags spans bytes 50 to 63 and MemberTags bytes 64 to 119, which gives 1 and 4 bytes for
// each of 14 members. A different member limit would move the fields behind them.
static_assert(sizeof(RaidMetadata) == 128);
TKRAID_CHECK_FIELD(RaidMetadata, Signature, 0);
TKRAID_CHECK_FIELD(RaidMetadata, DiskTag, 16);
TKRAID_CHECK_FIELD(RaidMetadata, StaleMemberMask, 30);
TKRAID_CHECK_FIELD(RaidMetadata, ArrayName, 32);
TKRAID_CHECK_FIELD(RaidMetadata, RaidType, 48);
TKRAID_CHECK_FIELD(RaidMetadata, MemberFlags, 50);
TKRAID_CHECK_FIELD(RaidMetadata, MemberTags, 64);
TKRAID_CHECK_FIELD(RaidMetadata, Reserved120, 120);

// The embedded Metadata ties this record to the one above: it starts at 100 and takes 128 bytes,
// so the reserved tail begins at 228. Resizing RaidMetadata breaks both records.
static_assert(sizeof(PhysicalDiskInfo) == 360);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, DiskId, 0);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, Channel, 1);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, Priority, 2);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, DeviceType, 3);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, ModelName, 4);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, CapacitySectors, 48);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, SerialNumber, 56);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, LinkSpeed, 76);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, FeatureFlags, 80);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, Metadata, 100);
TKRAID_CHECK_FIELD(PhysicalDiskInfo, Reserved228, 228);

static_assert(sizeof(DiskArrayInfo) == 144);
TKRAID_CHECK_FIELD(DiskArrayInfo, ArrayId, 0);
TKRAID_CHECK_FIELD(DiskArrayInfo, Name, 1);
TKRAID_CHECK_FIELD(DiskArrayInfo, SizeSectors, 24);
TKRAID_CHECK_FIELD(DiskArrayInfo, RaidType, 32);
TKRAID_CHECK_FIELD(DiskArrayInfo, PresentMemberCount, 33);
TKRAID_CHECK_FIELD(DiskArrayInfo, MemberDiskIds, 34);
TKRAID_CHECK_FIELD(DiskArrayInfo, MemberCount, 62);
TKRAID_CHECK_FIELD(DiskArrayInfo, State, 63);
TKRAID_CHECK_FIELD(DiskArrayInfo, MemberTags, 64);
TKRAID_CHECK_FIELD(DiskArrayInfo, BlockSizeCode, 120);
TKRAID_CHECK_FIELD(DiskArrayInfo, TaskKind, 121);
TKRAID_CHECK_FIELD(DiskArrayInfo, TaskPosition, 124);
TKRAID_CHECK_FIELD(DiskArrayInfo, TaskPosition2, 128);
TKRAID_CHECK_FIELD(DiskArrayInfo, Reserved132, 132);

static_assert(sizeof(FreeSpaceInfo) == 12);
TKRAID_CHECK_FIELD(FreeSpaceInfo, DiskId, 0);
TKRAID_CHECK_FIELD(FreeSpaceInfo, StartSector, 4);
TKRAID_CHECK_FIELD(FreeSpaceInfo, FreeSectors, 8);

// DiskIds runs from 28 up to DiskCount at 84, which is 56 bytes or 4 for each of 14 disks.
static_assert(sizeof(RaidRequest) == 88);
TKRAID_CHECK_FIELD(RaidRequest, Name, 0);
TKRAID_CHECK_FIELD(RaidRequest, Reserved, 16);
TKRAID_CHECK_FIELD(RaidRequest, RaidType, 20);
TKRAID_CHECK_FIELD(RaidRequest, BlockSizeCode, 24);
TKRAID_CHECK_FIELD(RaidRequest, DiskIds, 28);
TKRAID_CHECK_FIELD(RaidRequest, DiskCount, 84);

// The block and sector requests, at the buffer bytes the driver reads them from.
#define TKRAID_CHECK_REQUEST(record, field, byte)                                                  \
    static_assert(kHeaderLength + offsetof(record, field) == (byte),                               \
                  #record "." #field " is misplaced")

// A size of 17 is possible only with an alignment of 1, since sizeof is a multiple of the
// alignment. The compiler therefore adds no padding here, and the fields reach 32, 36, 40 and 44
// only through what the struct itself declares.
static_assert(sizeof(BlockCommandRequest) == 17);
TKRAID_CHECK_REQUEST(BlockCommandRequest, ArrayId, 28);
TKRAID_CHECK_REQUEST(BlockCommandRequest, Slot, 29);
TKRAID_CHECK_REQUEST(BlockCommandRequest, TargetSlot, 30);
TKRAID_CHECK_REQUEST(BlockCommandRequest, FirstSector, 32);
TKRAID_CHECK_REQUEST(BlockCommandRequest, TargetSector, 36);
TKRAID_CHECK_REQUEST(BlockCommandRequest, SectorCount, 40);
TKRAID_CHECK_REQUEST(BlockCommandRequest, TaskKind, 44);

// SectorCount sits at byte 36 here but at 40 in the block request, where 36 holds TargetSector, so
// the two requests cannot stand in for each other.
static_assert(sizeof(SectorCommandRequest) == 12);
TKRAID_CHECK_REQUEST(SectorCommandRequest, ArrayId, 28);
TKRAID_CHECK_REQUEST(SectorCommandRequest, Slot, 29);
TKRAID_CHECK_REQUEST(SectorCommandRequest, FirstSector, 32);
TKRAID_CHECK_REQUEST(SectorCommandRequest, SectorCount, 36);

// Records and requests are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little);

// The command buffer is sent whole; the inventories the library fetches for
// itself hold exactly 14 records.
static_assert(sizeof(CommandBuffer) == kCommandBufferLength);
// Pins the constant itself; the assertion above would still hold if the struct and the constant
// changed together.
static_assert(kCommandBufferLength == 65820);
static_assert(kMaxRecords == TKRAID_MAX_RECORDS);
// 14 records of 360 bytes; the next line is 14 of 144.
static_assert(kMaxRecords * sizeof(PhysicalDiskInfo) == 5040);
static_assert(kMaxRecords * sizeof(DiskArrayInfo) == 2016);
static_assert(sizeof(RaidMetadata) % 2 == 0, "the checksum sums whole 16-bit words");

#undef TKRAID_CHECK_REQUEST
#undef TKRAID_CHECK_FIELD

} // namespace
} // namespace tkraid
