/*
 * TKRaidAPI: one C API over the RAID driver of the TK family of SATA/PATA
 * controllers. Find the controllers, read their disks and arrays, create,
 * rebuild, resynchronise, initialise and remove arrays, follow their progress.
 *
 * Every record below is a wire format: fixed offsets, little-endian numbers,
 * packed without padding. Reserved bytes are part of a record and are copied
 * with it unchanged. Sizes and positions are counts of 512-byte sectors.
 *
 * The header compiles as C99 and as C++. On Windows the exports use the
 * WINAPI (__stdcall) convention; elsewhere the platform's default.
 */
#ifndef TKRAIDAPI_H
#define TKRAIDAPI_H

#include <stdint.h>

#if defined(_WIN32)
/* On 32-bit x86 the callee removes the arguments from the stack, so a function pointer declared
   without this convention unbalances it. 64-bit Windows has one convention and ignores the
   keyword. */
#define TKRAID_CALL __stdcall
#if defined(TKRAID_BUILDING_LIBRARY)
/* Defined by the library's own build alone; a client that defines it would declare these functions
   as its own exports. */
#define TKRAID_API __declspec(dllexport)
#else
#define TKRAID_API __declspec(dllimport)
#endif
#else
#define TKRAID_CALL
#if defined(TKRAID_BUILDING_LIBRARY)
/* Keeps the functions exported even when the library is compiled with hidden visibility as the
   default. */
#define TKRAID_API __attribute__((visibility("default")))
#else
#define TKRAID_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An operating-system handle on one controller's SCSI port device. */
typedef void *ControllerHandle;

/* Posted to the caller's progress window: wParam 1, lParam (percent << 16) | phase. */
#define WM_RAID_PROGRESS 1125u

/* RaidType codes. */
#define TKRAID_TYPE_RAID0 0u
/* These numbers are stored in the RaidType bytes of the records below, so renumbering one changes
   how existing records are read. */
#define TKRAID_TYPE_RAID1 1u
#define TKRAID_TYPE_RAID10 2u
#define TKRAID_TYPE_JBOD 3u
#define TKRAID_TYPE_RAID5 4u
/* The codes have gaps (5, and 9 to 14), so a table indexed by them needs entries for values that
   have no name here. */
#define TKRAID_TYPE_SINGLE 6u
#define TKRAID_TYPE_SPARE 7u
#define TKRAID_TYPE_FREE_SPACE 8u
#define TKRAID_TYPE_ATAPI 15u
#define TKRAID_TYPE_INITIALIZING 16u
/* The largest value a RaidType byte can hold; a code above it would be cut off in the records. */
#define TKRAID_TYPE_UNKNOWN 255u

/* State codes (DiskArrayInfo.State). */
#define TKRAID_STATE_NORMAL 1u
/* States and tasks are numbered separately: 4 is rebuilding as a state but resynchronisation as a
   task, so the two fields cannot be compared directly. */
#define TKRAID_STATE_NEEDS_RESYNC 2u
#define TKRAID_STATE_CRITICAL 3u
#define TKRAID_STATE_REBUILDING 4u
#define TKRAID_STATE_MIGRATING 5u
#define TKRAID_STATE_INITIALIZING 6u

/* TaskKind codes, also the progress phases. */
#define TKRAID_TASK_CREATE_FROM_DISK 1u
#define TKRAID_TASK_RAID5_INIT 2u
/* As a progress phase this sits in the low word of lParam: a rebuild at 50 percent posts (50 <<
   16) | 3 = 3276803. The receiver gets the percentage back by shifting right 16 bits and the phase
   by masking with 0xFFFF. */
#define TKRAID_TASK_REBUILD 3u
#define TKRAID_TASK_RESYNC 4u

/* Most disks, arrays and members a controller shows. */
#define TKRAID_MAX_RECORDS 14

#pragma pack(push, 1)

/* The 128-byte RAID configuration block kept in a member disk's last sector. */
typedef struct RaidMetadata {
    /* Two bytes with no terminator: compare exactly two, never as a C string. */
    char Signature[2]; /* "TK" */
    uint8_t Reserved2[14];
    /* Offset 16. Packing gives the record an alignment of 1, so access the number through the
       struct or with memcpy; a plain uint32_t pointer to it may be misaligned. */
    uint32_t DiskTag;
    uint8_t Reserved20[10];
    /* Sixteen bits leave room for one bit for each of the 14 member slots. */
    uint16_t StaleMemberMask;
    /* No length is stored beside the name, so a reader must stop after 16 bytes whether or not it
       met a terminator. */
    char ArrayName[16];
    uint8_t RaidType;
    uint8_t Reserved49;
    uint16_t MemberFlags;
    uint8_t Reserved52[12];
    /* Bytes 64 to 119. The 14 is a literal here and in the other records, so changing
       TKRAID_MAX_RECORDS alone would not resize them, and resizing them would break the format. */
    uint32_t MemberTags[14];
    uint8_t Reserved120[8];
} RaidMetadata;

/* One disk as the driver reports it: 360 bytes. */
typedef struct PhysicalDiskInfo {
    uint8_t DiskId;
    uint8_t Channel;
    uint8_t Priority;
    uint8_t DeviceType;
    /* "ABCD" is stored as "BADC". ATA pads such strings with spaces instead of ending them with a
       zero, so a display copy needs the swap, a trim and its own terminator. */
    char ModelName[40]; /* ATA order: the two bytes of every word swapped */
    uint8_t Reserved44[4];
    /* Thirty-two bits of 512-byte sectors end just short of 2 TiB. Widen before converting to
       bytes: 976773168 sectors are 500107862016 bytes. */
    uint32_t CapacitySectors;
    uint8_t Reserved52[4];
    uint8_t SerialNumber[20];
    uint32_t LinkSpeed;
    uint8_t FeatureFlags;
    uint8_t Reserved81[19];
    /* Starts at offset 100 and fills 128 bytes, so any change to the size of RaidMetadata shifts
       the tail and breaks the 360-byte total. */
    RaidMetadata Metadata;
    uint8_t Reserved228[132];
} PhysicalDiskInfo;

/* One array as the driver reports it: 144 bytes. */
typedef struct DiskArrayInfo {
    uint8_t ArrayId;
    char Name[16];
    uint8_t Reserved17[7];
    /* The 32-bit count limits the reported size of a whole array, not just of one disk, to under 2
       TiB. */
    uint32_t SizeSectors;
    uint8_t Reserved28[4];
    uint8_t RaidType;
    uint8_t PresentMemberCount;
    /* Indexed by slot: an empty slot keeps its place, so a loop has to skip 0xFF and go on rather
       than stop at the first one. */
    uint8_t MemberDiskIds[14]; /* 0xFF: slot empty */
    uint8_t Reserved48[14];
    uint8_t MemberCount;
    uint8_t State;
    /* Clear the low 4 bits of a full tag before comparing it with an entry here: 0x1234567B is
       listed as 0x12345670. */
    uint32_t MemberTags[14]; /* member tags with the low 4 bits clear */
    uint8_t BlockSizeCode;
    /* Holds a TKRAID_TASK code, which start at 1; no name is defined for 0. */
    uint8_t TaskKind;
    uint8_t Reserved122[2];
    /* A sector position, not a percentage. Multiply by 100 in 64 bits, since the product passes 32
       bits from about 43 million sectors on. */
    uint32_t TaskPosition;
    uint32_t TaskPosition2;
    uint8_t Reserved132[12];
} DiskArrayInfo;

/* One free extent of one disk: 12 bytes. */
typedef struct FreeSpaceInfo {
    uint8_t DiskId;
    /* Keeps whatever the caller's memory held, so clear the record first if it will be compared or
       hashed as bytes. */
    uint8_t Reserved1[3]; /* never written by the library */
    uint32_t StartSector;
    /* Add this to StartSector in 64 bits when computing the end of the extent, as the sum of two
       32-bit counts can wrap. */
    uint32_t FreeSectors;
} FreeSpaceInfo;

/* A request to create an array: 88 bytes. */
typedef struct RaidRequest {
    char Name[16];
    uint32_t Reserved;
    /* Four bytes wide, where the disk and array records keep the same code in one. */
    uint32_t RaidType;
    uint32_t BlockSizeCode;
    /* Entries are 32-bit while DiskArrayInfo lists disk ids as bytes, so ids must be converted one
       at a time; a memcpy between the two would pack four ids into one entry. Order matters, since
       the index becomes the slot. */
    uint32_t DiskIds[14]; /* entry i becomes member slot i */
    /* Signed, and meaningful only up to 14, the length of DiskIds; a larger value would describe
       entries past the array. */
    int32_t DiskCount;
} RaidRequest;

#pragma pack(pop)

/* Controller handles. */
TKRAID_API int TKRAID_CALL GetAllRaidDeviceHandle(ControllerHandle *handles, int *count,
                                                  int raidToolFilter);
/* Takes an array, so a single handle is passed by its address with a count of 1. */
TKRAID_API int TKRAID_CALL CloseRaidHandle(ControllerHandle *handles, int count);
TKRAID_API int TKRAID_CALL IsSupportRaidTool(ControllerHandle handle);
TKRAID_API int TKRAID_CALL GetWindowStatus(ControllerHandle handle, uint32_t *value);

/* Inventory. */
TKRAID_API int TKRAID_CALL GetAllPhysicalDiskInfo(ControllerHandle handle, PhysicalDiskInfo *disks,
                                                  uint8_t *count);
/* Room for TKRAID_MAX_RECORDS entries is 14 * 144 = 2016 bytes. The count is a single byte, unlike
   the int used for handles, so it must not be pointed at an uninitialised int. */
TKRAID_API int TKRAID_CALL GetAllDiskArrayInfo(ControllerHandle handle, DiskArrayInfo *arrays,
                                               uint8_t *count);
/* The full 360 bytes travel by value, so caller and library must agree on the record's size and
   packing, not just on a pointer. */
TKRAID_API int TKRAID_CALL IsValidPhysicalDisk(PhysicalDiskInfo disk);
TKRAID_API int TKRAID_CALL IsValidDiskArray(DiskArrayInfo array);
TKRAID_API int TKRAID_CALL GetFreeSpaceInPhysicalDisk(ControllerHandle handle, FreeSpaceInfo *info,
                                                      const PhysicalDiskInfo *disk);
/* No handle is passed: the answer rests on the caller's record and is as fresh as the inventory
   that filled it. */
TKRAID_API int TKRAID_CALL IsDiskArrayMember(const PhysicalDiskInfo *disk);
/* The size of `name` is not passed. The stored name has 16 bytes, so 17 leave room for all of it
   and a terminator. */
TKRAID_API int TKRAID_CALL GetDiskArrayInfoFromSpecificDisk(const PhysicalDiskInfo *disk,
                                                            char *name, uint8_t *raidType);
TKRAID_API int TKRAID_CALL GetPhysicalDiskIDInDiskArray(ControllerHandle handle, uint8_t arrayIndex,
                                                        const DiskArrayInfo *array, uint8_t *ids);
TKRAID_API int TKRAID_CALL GetDiskArrayState(const DiskArrayInfo *array);
TKRAID_API double TKRAID_CALL GetDiskArraySizeInGbytes(ControllerHandle handle, uint8_t arrayIndex,
                                                       const DiskArrayInfo *array);
/* BlockSizeCode is a code, so it must not be used as a size in kilobytes. */
TKRAID_API int TKRAID_CALL GetDiskArrayBlockSizeInKB(ControllerHandle handle, uint8_t arrayIndex,
                                                     const DiskArrayInfo *array);
TKRAID_API double TKRAID_CALL GetDiskArrayExtraSizeInGbytesAfterBuildRaid(
    ControllerHandle handle, uint8_t arrayIndex, const DiskArrayInfo *array);

/* Display texts. */
TKRAID_API int TKRAID_CALL GetRaidTypeString(uint8_t raidType, char *text);
/* The text buffer's size is not passed either; a full model name takes 40 characters plus a
   terminator. */
TKRAID_API int TKRAID_CALL GetDiskModelName(ControllerHandle handle, uint8_t diskId, char *text,
                                            const PhysicalDiskInfo *disk);
TKRAID_API int TKRAID_CALL IsSamePhysicalDisk(const PhysicalDiskInfo *a, const PhysicalDiskInfo *b);
TKRAID_API int TKRAID_CALL GetDiskStatus(ControllerHandle handle, uint8_t diskId, char *text);
TKRAID_API int TKRAID_CALL GetDiskCapacityInGB(ControllerHandle handle, uint8_t diskId, char *text,
                                               float *gigabytes, const PhysicalDiskInfo *disk);
TKRAID_API int TKRAID_CALL GetDeviceType(ControllerHandle handle, uint8_t diskId, char *text,
                                         const PhysicalDiskInfo *disk);
TKRAID_API int TKRAID_CALL GetDiskPriority(ControllerHandle handle, uint8_t diskId, char *text,
                                           const PhysicalDiskInfo *disk);
TKRAID_API int TKRAID_CALL GetDiskChannel(ControllerHandle handle, uint8_t diskId, char *text,
                                          uint8_t *channel, const PhysicalDiskInfo *disk);
TKRAID_API int TKRAID_CALL GetBlockSizeType(uint8_t *codes, int largeOnly);
TKRAID_API void TKRAID_CALL GetBlockSizeTypeString(uint8_t code, char *text);

/* Creation. */
TKRAID_API int TKRAID_CALL GetAllAvailablePhysicalDisks(ControllerHandle handle,
                                                        PhysicalDiskInfo *out,
                                                        const PhysicalDiskInfo *disks,
                                                        uint8_t *diskCount);
/* `diskCount` is the one count in the call, so it has to carry the length of `disks` in. It is
   also writable: keep a copy if the original length is needed later. */
TKRAID_API int TKRAID_CALL GetAvailableNonRaidDisks(ControllerHandle handle, FreeSpaceInfo *out,
                                                    const PhysicalDiskInfo *disks,
                                                    uint8_t *diskCount);
/* Here the array count goes by value while the disk count stays a pointer, so only the disk count
   can come back changed. */
TKRAID_API int TKRAID_CALL GetAvailableNonRaidDisksAndNonOSDisks(
    ControllerHandle handle, FreeSpaceInfo *out, const PhysicalDiskInfo *disks, uint8_t *diskCount,
    const DiskArrayInfo *arrays, uint8_t arrayCount);
TKRAID_API int TKRAID_CALL GetSupportedRaidType(ControllerHandle handle, int mode, uint8_t *types,
                                                const PhysicalDiskInfo *disks, uint8_t *diskCount);
TKRAID_API int TKRAID_CALL GetSpecificDiskArrayIDbyName(ControllerHandle handle,
                                                        const RaidRequest *request,
                                                        DiskArrayInfo *array);
/* The request is not const, so a caller that wants to reuse it unchanged should keep its own copy. */
TKRAID_API int TKRAID_CALL CreateNewRaid(ControllerHandle handle, RaidRequest *request,
                                         DiskArrayInfo *array);
/* Second step of a creation: it takes as input the array record that CreateNewRaid hands out, so
   that record must be kept between the two calls. */
TKRAID_API int TKRAID_CALL CreateNewRaid_FurtherWork(ControllerHandle handle,
                                                     const DiskArrayInfo *array,
                                                     const char *windowTitle, int resume);
TKRAID_API int TKRAID_CALL CreateRaidFromExistingNonRaidDisk(ControllerHandle handle,
                                                             RaidRequest *request,
                                                             uint32_t sourceDisk,
                                                             DiskArrayInfo *array);
TKRAID_API int TKRAID_CALL CreateRaidFromExistingNonRaidDisk_FurtherWork(ControllerHandle handle,
                                                                         const RaidRequest *request,
                                                                         const DiskArrayInfo *array,
                                                                         const char *windowTitle,
                                                                         int resume);
/* Has neither the array output nor the `resume` argument of the two-step pair, so a caller that
   needs either must use that pair. */
TKRAID_API int TKRAID_CALL CreateRaidFromExistingNonRaidDiskEx(ControllerHandle handle,
                                                               const RaidRequest *request,
                                                               uint32_t sourceDisk,
                                                               const char *windowTitle);

/* Rebuild and resynchronisation. */
TKRAID_API int TKRAID_CALL RebuildRaid(ControllerHandle handle, DiskArrayInfo *array, int newDiskId,
                                       RaidRequest *request);
/* Both records that RebuildRaid can modify come in here as const; pass the ones it left, not
   earlier copies. */
TKRAID_API int TKRAID_CALL RebuildRaid_FurtherWork(ControllerHandle handle,
                                                   const DiskArrayInfo *array,
                                                   const RaidRequest *request,
                                                   const char *windowTitle, int resume);
TKRAID_API int TKRAID_CALL RebuildRaidEx(ControllerHandle handle, const DiskArrayInfo *array,
                                         int newDiskId, const char *windowTitle);
TKRAID_API int TKRAID_CALL IsDiskArrayNeedRebuild(ControllerHandle handle, int arrayIndex,
                                                  const DiskArrayInfo *array);
TKRAID_API int TKRAID_CALL IsDiskSpaceMatchForRebuild(ControllerHandle handle,
                                                      const PhysicalDiskInfo *disk,
                                                      const DiskArrayInfo *array);
/* Three parallel arrays share one count: entry i of each together names an array, its source disk
   and its target disk, in the shape ResynchronizeRaid takes them. */
TKRAID_API int TKRAID_CALL CheckRaidResyncNeeded(ControllerHandle handle, int *arrayIndexes,
                                                 int *sourceDisks, int *targetDisks, uint8_t *count,
                                                 int mode);
/* Both disks are plain ints, so the compiler will not notice a swap, and a swap reverses the
   direction of the copy. */
TKRAID_API int TKRAID_CALL ResynchronizeRaid(ControllerHandle handle, const DiskArrayInfo *array,
                                             int sourceDisk, int targetDisk,
                                             const char *windowTitle, int resume);

/* Status. */
TKRAID_API int TKRAID_CALL GetRaidCreateFromExistingDiskInProgress(const DiskArrayInfo *arrays,
                                                                   uint32_t count,
                                                                   DiskArrayInfo *outArrays,
                                                                   uint32_t *outPercents);
/* The two outputs run in parallel; sizing both for `count` entries leaves room for a result from
   every input array. */
TKRAID_API int TKRAID_CALL GetRaid5InitInProgress(const DiskArrayInfo *arrays, uint32_t count,
                                                  DiskArrayInfo *outArrays, uint32_t *outPercents);
TKRAID_API int TKRAID_CALL GetRaidRebuildingInProgress(const DiskArrayInfo *arrays, uint32_t count,
                                                       DiskArrayInfo *outArrays,
                                                       uint32_t *outPercents);
TKRAID_API int TKRAID_CALL GetRaidResynchingInProgress(const DiskArrayInfo *arrays, uint32_t count,
                                                       DiskArrayInfo *outArrays,
                                                       uint32_t *outPercents);
TKRAID_API int TKRAID_CALL IsRebootRequiredAfterRaidRebuilding(ControllerHandle handle,
                                                               uint32_t arrayId);
TKRAID_API int TKRAID_CALL CheckDiskBusChange(ControllerHandle handle, uint8_t *changed);

/* Removal. */
TKRAID_API int TKRAID_CALL SupportRemoveRaid(void);
TKRAID_API int TKRAID_CALL GetAvailableDiskArraysForRemoval(ControllerHandle handle,
                                                            DiskArrayInfo *out,
                                                            const DiskArrayInfo *arrays,
                                                            uint8_t arrayCount);
/* Index and record are separate arguments that nothing in the types ties together; take both from
   the same listing so they mean the same array. */
TKRAID_API int TKRAID_CALL Removeraid(ControllerHandle handle, uint8_t arrayIndex,
                                      const DiskArrayInfo *array);

/* Host. */
TKRAID_API int TKRAID_CALL IsOSOnTalveskDisk(void);
TKRAID_API int TKRAID_CALL IsOSInstalledDisk(ControllerHandle handle, const DiskArrayInfo *array);
TKRAID_API int TKRAID_CALL IsShowDiskInfoForNonRaidMode(void);
TKRAID_API int TKRAID_CALL GetProductVersion(const char *fileName, char *version, int maxLength,
                                             uint32_t translation);

/* Reading a plain disk (one that belongs to no array) through the driver,
 * e.g. to see what a creation from that disk would keep: `sectorCount`
 * sectors (1 to 128) from `firstSector` into `buffer` (sectorCount x 512
 * bytes). The disk's last sector, which holds the controller's record, is not
 * readable. 1 on success; 0, with the buffer untouched, when the disk is no
 * plain disk, the range leaves it or the read fails. */
TKRAID_API int TKRAID_CALL ReadPhysicalDiskSectors(ControllerHandle handle, uint8_t diskId,
                                                   uint32_t firstSector, uint32_t sectorCount,
                                                   void *buffer);

#ifdef __cplusplus
}
#endif

#endif /* TKRAIDAPI_H */
