// The product's display texts for RAID types, devices, model names,
// capacities, channels, master/slave positions and block sizes.
#include <cstdio>
#include <cstring>

#include "inventory/levels.h"
#include "inventory/records.h"

using namespace tkraid;

namespace {

// Turns raw record fields into texts copied to the caller's buffer. The queries that take a record
// and a disk id go through DiskRecordOrFetch, so a record passed in wins over a read of the
// inventory. A text's length is returned without its closing zero, and several queries give just
// that length for a null buffer, so a caller can measure first. No buffer size is passed in: the
// caller must have room for the longest text and its zero.
constexpr size_t kModelLength = 40;

// Copies the closing zero too but leaves it out of the result: "JBOD" writes 5 bytes and returns
// 4. Neither pointer may be null, so callers test the buffer first.
int CopyText(char *out, const char *text) {
    size_t length = std::strlen(text);
    std::memcpy(out, text, length + 1);
    return static_cast<int>(length);
}

// The entries that are no array: plain disks, spares, free space and the like.
const char *EntryTypeText(uint8_t type) {
    switch (type) {
    case TKRAID_TYPE_SINGLE:
        return "SINGLE";
    case TKRAID_TYPE_SPARE:
        return "SPARE";
    case TKRAID_TYPE_FREE_SPACE:
        return "FREE SPACE";
    case TKRAID_TYPE_ATAPI:
        return "ATAPI";
    case TKRAID_TYPE_INITIALIZING:
        return "INITIALIZING";
    case TKRAID_TYPE_UNKNOWN:
        return "UNKNOWN";
    default:
        return nullptr;
    }
}

// A type found in the level table never reaches EntryTypeText, even when its row has no text; RAID
// 5 therefore gives nullptr.
const char *RaidTypeText(uint8_t type) {
    const RaidLevel *level = FindRaidLevel(type);
    return level != nullptr ? level->text : EntryTypeText(type);
}

const char *HardDiskText(bool behindMultiplier, uint32_t linkSpeed, bool ncq) {
    static const char *const kTexts[2][3][2] = {
        {{"HDD", "NCQ HDD"}, {"1.5G HDD", "1.5G NCQ HDD"}, {"3G HDD", "3G NCQ HDD"}},
        {{"PMP HDD", "PMP NCQ HDD"},
         {"PMP 1.5G HDD", "PMP 1.5G NCQ HDD"},
         {"PMP 3G HDD", "PMP 3G NCQ HDD"}},
    };
    // Speeds other than 1 and 2 fall back to index 0, which keeps the lookup inside the table and
    // gives a text without a speed: speed 3 with NCQ behind a multiplier reads "PMP NCQ HDD".
    uint32_t speed = linkSpeed == 1 || linkSpeed == 2 ? linkSpeed : 0;
    return kTexts[behindMultiplier ? 1 : 0][speed][ncq ? 1 : 0];
}

const char *DeviceText(const PhysicalDiskInfo &disk) {
    bool ncq = (disk.FeatureFlags & 0x40) != 0;
    switch (disk.DeviceType) {
    case 1:
        return HardDiskText(false, disk.LinkSpeed, ncq);
    case 4:
        return HardDiskText(true, disk.LinkSpeed, ncq);
    case 2:
        return "ATAPI";
    case 3:
        return "PMP";
    case 5:
        return "PMP ATAPI";
    default:
        return "UNKNOWN";
    }
}

// The six white-space characters, whatever the caller's locale says.
bool IsTrailingSpace(char c) {
    // strchr also finds the zero that ends its search string, so '\0' has to be excluded
    // separately.
    return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0';
}

// The model name in reading order (ATA keeps each word's bytes swapped),
// without trailing white space. `out` holds 41 bytes.
size_t DecodeModelName(const PhysicalDiskInfo &disk, char *out) {
    char swapped[kModelLength];
    // Swaps the bytes pair by pair, so a stored "DW" reads "WD". The length is even, which keeps k
    // + 1 inside the field.
    for (size_t k = 0; k < kModelLength; k += 2) {
        swapped[k] = disk.ModelName[k + 1];
        swapped[k + 1] = disk.ModelName[k];
    }
    size_t length = 0;
    // A name may fill all 40 bytes with no zero after it, so the length bound has to be tested
    // before the byte.
    while (length < kModelLength && swapped[length] != '\0') {
        ++length;
    }
    // A name made of blanks alone shrinks to length 0, which IsSamePhysicalDisk treats as no name.
    while (length > 0 && IsTrailingSpace(swapped[length - 1])) {
        --length;
    }
    std::memcpy(out, swapped, length);
    out[length] = '\0';
    return length;
}

} // namespace

extern "C" TKRAID_API int TKRAID_CALL GetRaidTypeString(uint8_t raidType, char *text) {
    const char *name = RaidTypeText(raidType);
    // A type without a text returns 0 and leaves the buffer untouched.
    return name != nullptr && text != nullptr ? CopyText(text, name) : 0;
}

extern "C" TKRAID_API int TKRAID_CALL GetDiskModelName(ControllerHandle handle, uint8_t diskId,
                                                       char *text, const PhysicalDiskInfo *disk) {
    PhysicalDiskInfo record = DiskRecordOrFetch(handle, diskId, disk);
    char name[kModelLength + 1];
    size_t length = DecodeModelName(record, name);
    return text != nullptr ? CopyText(text, name) : static_cast<int>(length);
}

extern "C" TKRAID_API int TKRAID_CALL IsSamePhysicalDisk(const PhysicalDiskInfo *a,
                                                         const PhysicalDiskInfo *b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    char nameA[kModelLength + 1];
    char nameB[kModelLength + 1];
    // Disks without a model name are never the same. Without this test two all-zero records would
    // agree in every field compared below and count as one disk.
    if (DecodeModelName(*a, nameA) == 0 || DecodeModelName(*b, nameB) == 0) {
        return 0;
    }
    bool same = std::strcmp(nameA, nameB) == 0 &&
                std::memcmp(a->SerialNumber, b->SerialNumber, sizeof a->SerialNumber) == 0 &&
                SameName(a->Metadata.ArrayName, b->Metadata.ArrayName) &&
                a->Metadata.DiskTag == b->Metadata.DiskTag;
    return same ? 1 : 0;
}

extern "C" TKRAID_API int TKRAID_CALL GetDiskStatus(ControllerHandle /*handle*/, uint8_t /*diskId*/,
                                                    char *text) {
    // 6 is the length of "Normal", so a null buffer gets the same result as a real one.
    return text != nullptr ? CopyText(text, "Normal") : 6;
}

extern "C" TKRAID_API int TKRAID_CALL GetDiskCapacityInGB(ControllerHandle handle, uint8_t diskId,
                                                          char *text, float *gigabytes,
                                                          const PhysicalDiskInfo *disk) {
    PhysicalDiskInfo record = DiskRecordOrFetch(handle, diskId, disk);
    // An all-zero record, as left by a failed fetch, comes out as "0.0000GB".
    double g = record.CapacitySectors / kSectorsPerGigabyte;
    if (gigabytes != nullptr) {
        *gigabytes = static_cast<float>(g);
    }
    // A null buffer gives 0 here, not the length; the number has already been stored by then, so a
    // caller may ask for it alone.
    if (text == nullptr) {
        return 0;
    }
    // Below 2048 GB: at most "2048.0000GB", 12 bytes with the zero.
    return std::snprintf(text, 12, "%.4fGB", g);
}

extern "C" TKRAID_API int TKRAID_CALL GetDeviceType(ControllerHandle handle, uint8_t diskId,
                                                    char *text, const PhysicalDiskInfo *disk) {
    PhysicalDiskInfo record = DiskRecordOrFetch(handle, diskId, disk);
    const char *kind = DeviceText(record);
    return text != nullptr ? CopyText(text, kind) : static_cast<int>(std::strlen(kind));
}

extern "C" TKRAID_API int TKRAID_CALL GetDiskPriority(ControllerHandle handle, uint8_t diskId,
                                                      char *text, const PhysicalDiskInfo *disk) {
    PhysicalDiskInfo record = DiskRecordOrFetch(handle, diskId, disk);
    // "Master" is the longer of the two words and takes 7 bytes with its zero.
    char priority[8];
    // Device type 4 is a hard disk behind a port multiplier, where the position is shown as a
    // number. For the other types 0 is the master and anything else the slave.
    if (record.DeviceType == 4) {
        std::snprintf(priority, sizeof priority, "%u", static_cast<unsigned>(record.Priority));
    } else {
        std::strcpy(priority, record.Priority == 0 ? "Master" : "Slave");
    }
    return text != nullptr ? CopyText(text, priority) : static_cast<int>(std::strlen(priority));
}

extern "C" TKRAID_API int TKRAID_CALL GetDiskChannel(ControllerHandle handle, uint8_t diskId,
                                                     char *text, uint8_t *channel,
                                                     const PhysicalDiskInfo *disk) {
    PhysicalDiskInfo record = DiskRecordOrFetch(handle, diskId, disk);
    // Room for three digits and the closing zero.
    char number[4];
    int length = std::snprintf(number, sizeof number, "%d", record.Channel);
    if (channel != nullptr) {
        *channel = record.Channel;
    }
    return text != nullptr ? CopyText(text, number) : length;
}

extern "C" TKRAID_API int TKRAID_CALL GetBlockSizeType(uint8_t *codes, int largeOnly) {
    static constexpr uint8_t kAll[] = {2, 3, 4, 5, 6, 7};
    // The large sizes are the last two entries, codes 6 and 7 ("64 KB" and "128 KB"), so the start
    // moves on by 4 and the count drops to 2.
    const uint8_t *first = largeOnly != 0 ? kAll + 4 : kAll;
    int count = largeOnly != 0 ? 2 : 6;
    // With a null pointer only the count is returned, which tells the caller how many bytes to
    // provide.
    if (codes != nullptr) {
        std::memcpy(codes, first, static_cast<size_t>(count));
    }
    return count;
}

extern "C" TKRAID_API void TKRAID_CALL GetBlockSizeTypeString(uint8_t code, char *text) {
    static const char *const kTexts[] = {"4 KB", "8 KB", "16 KB", "32 KB", "64 KB", "128 KB"};
    if (text != nullptr) {
        // Texts start at code 2, so code 2 takes entry 0 ("4 KB") and code 7 entry 5 ("128 KB");
        // the range test keeps the index inside the table.
        CopyText(text, code >= 2 && code <= 7 ? kTexts[code - 2] : "UnKnown");
    }
}
