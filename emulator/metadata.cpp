#include "metadata.h"

#include <algorithm>
#include <cstring>

namespace tkemu {

static const char kRecordMagic[4] = {'T', 'K', 'A', 'R'};
// ValidCopy refuses any other version, so raising this makes records already on disk unreadable.
constexpr uint16_t kRecordVersion = 1;

uint16_t MetadataWordSum(const RaidMetadata &block) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&block);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof block; i += 2) {
        sum += static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8);
    }
    return static_cast<uint16_t>(sum);
}

static uint32_t Fnv1a(const uint8_t *data, size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 16777619u;
    }
    return hash;
}

// Takes the record by value, so that zeroing the field leaves the caller's checksum in place for
// the comparison.
static uint32_t RecordChecksum(ArrayRecord record) {
    record.checksum = 0;
    return Fnv1a(reinterpret_cast<const uint8_t *>(&record), sizeof record);
}

RaidMetadata RenderMetadata(const ArrayRecord &record) {
    RaidMetadata block;
    // This also zeroes the balance word, which must count as nothing while the sum is taken.
    std::memset(&block, 0, sizeof block);
    block.Signature[0] = 'T';
    block.Signature[1] = 'K';
    uint8_t slot = record.slot < 14 ? record.slot : 0;
    block.DiskTag = record.memberTags[slot];
    block.StaleMemberMask = record.staleMask;
    std::memcpy(block.ArrayName, record.name, sizeof block.ArrayName);
    block.RaidType = record.raidType;
    // With staleMask 4 (binary 100), slot 2 gets 0 and slot 1 gets kFlagCurrent.
    block.MemberFlags = (record.staleMask >> slot & 1) ? 0 : kFlagCurrent;
    std::memcpy(block.MemberTags, record.memberTags, sizeof block.MemberTags);
    // The last reserved word balances the sum to zero.
    uint16_t sum = MetadataWordSum(block);
    // A sum of 0x1234 gives 0xEDCC; together they make 0x10000, which is 0 in 16 bits. A sum of 0
    // gives 0.
    uint16_t balance = static_cast<uint16_t>(0x10000u - sum);
    block.Reserved120[6] = static_cast<uint8_t>(balance);
    block.Reserved120[7] = static_cast<uint8_t>(balance >> 8);
    return block;
}

static bool ValidCopy(const ArrayRecord &record) {
    // The cheap fields are compared first, so a zeroed sector costs no checksum. The last tests
    // keep slot below 14, the length of the per-slot arrays.
    return std::memcmp(record.magic, kRecordMagic, 4) == 0 && record.version == kRecordVersion &&
           record.length == sizeof(ArrayRecord) && record.checksum == RecordChecksum(record) &&
           record.slot < record.memberCount && record.memberCount >= 1 && record.memberCount <= 14;
}

bool ReadRecord(const uint8_t *sector, ArrayRecord *record, int *copy) {
    bool found = false;
    for (int i = 0; i < 2; ++i) {
        ArrayRecord candidate;
        std::memcpy(&candidate, sector + kRecordOffsets[i], sizeof candidate);
        // The record may be uninitialised until a copy is found, so `found` is tested first. Valid
        // generations 7 and 8 give copy 1, or copy 0 if the 8 is damaged; a tie keeps copy 0.
        if (ValidCopy(candidate) && (!found || candidate.generation > record->generation)) {
            *record = candidate;
            found = true;
            if (copy) {
                *copy = i;
            }
        }
    }
    return found;
}

// The copy of the sector that holds the newest valid record, or, when
// neither is valid, one of them: the copy of the higher generation is the
// newest valid one unless it is invalid.
static int NewestCopy(const uint8_t *sector) {
    uint64_t generations[2];
    for (int i = 0; i < 2; ++i) {
        std::memcpy(&generations[i], sector + kRecordOffsets[i] + offsetof(ArrayRecord, generation),
                    sizeof generations[i]);
    }
    const int higher = generations[1] > generations[0] ? 1 : 0;
    ArrayRecord copy;
    std::memcpy(&copy, sector + kRecordOffsets[higher], sizeof copy);
    return ValidCopy(copy) ? higher : 1 - higher;
}

// FNV-1a of up to four records at once, one chain per record, kept in
// registers so that the chains run side by side.
static void Fnv1aOfFour(const ArrayRecord *const records[4], uint32_t hashes[4]) {
    const auto *a = reinterpret_cast<const uint8_t *>(records[0]);
    const auto *b = reinterpret_cast<const uint8_t *>(records[1]);
    const auto *c = reinterpret_cast<const uint8_t *>(records[2]);
    const auto *d = reinterpret_cast<const uint8_t *>(records[3]);
    // Start value and prime must match Fnv1a, because RecordChecksum verifies these results with
    // it.
    uint32_t ha = 2166136261u, hb = ha, hc = ha, hd = ha;
    for (size_t i = 0; i < sizeof(ArrayRecord); ++i) {
        ha = (ha ^ a[i]) * 16777619u;
        hb = (hb ^ b[i]) * 16777619u;
        hc = (hc ^ c[i]) * 16777619u;
        hd = (hd ^ d[i]) * 16777619u;
    }
    hashes[0] = ha;
    hashes[1] = hb;
    hashes[2] = hc;
    hashes[3] = hd;
}

void SealRecords(ArrayRecord *records, int count) {
    for (int r = 0; r < count; ++r) {
        std::memcpy(records[r].magic, kRecordMagic, 4);
        records[r].version = kRecordVersion;
        records[r].length = sizeof(ArrayRecord);
        records[r].checksum = 0;
    }
    for (int first = 0; first < count; first += 4) {
        const ArrayRecord *group[4];
        for (int k = 0; k < 4; ++k) {
            // A short group is filled up with the last record: six records make a second group of
            // 4, 5, 5, 5, and only its first two hashes are stored below.
            group[k] = &records[std::min(first + k, count - 1)];
        }
        uint32_t hashes[4];
        Fnv1aOfFour(group, hashes);
        for (int k = 0; k < 4 && first + k < count; ++k) {
            records[first + k].checksum = hashes[k];
        }
    }
}

int WriteRecord(uint8_t *sector, ArrayRecord record, int newest) {
    SealRecords(&record, 1);
    return WriteSealedRecord(sector, record, newest);
}

int WriteSealedRecord(uint8_t *sector, const ArrayRecord &record, int newest) {
    // Overwrite the copy that is not the newest valid one.
    if (newest != 0 && newest != 1) {
        newest = NewestCopy(sector);
    }
    const int target = 1 - newest;
    std::memcpy(sector + kRecordOffsets[target], &record, sizeof record);
    // The other copy, if it belongs to another array, would still be read
    // as the disk's record whenever its generation is higher: it goes too, so
    // that a disk taken into a new array belongs to that array alone.
    uint64_t otherUid;
    std::memcpy(&otherUid, sector + kRecordOffsets[newest] + offsetof(ArrayRecord, uid),
                sizeof otherUid);
    if (otherUid != record.uid) {
        std::memcpy(sector + kRecordOffsets[newest], &record, sizeof record);
    }
    RaidMetadata block = RenderMetadata(record);
    std::memcpy(sector, &block, sizeof block);
    return target;
}

bool SectorHolds(const uint8_t *sector, const ArrayRecord *record, int copy) {
    if (!record || (copy != 0 && copy != 1)) {
        ArrayRecord now;
        const bool found = ReadRecord(sector, &now);
        // Without a known copy, only uid and generation are compared, not the whole record.
        return record ? found && now.uid == record->uid && now.generation == record->generation
                      : !found;
    }
    if (std::memcmp(sector + kRecordOffsets[copy], record, sizeof *record) != 0) {
        return false;
    }
    const uint8_t *other = sector + kRecordOffsets[1 - copy];
    uint64_t generation;
    std::memcpy(&generation, other + offsetof(ArrayRecord, generation), sizeof generation);
    if (generation <= record->generation) {
        return true;
    }
    ArrayRecord newer;
    std::memcpy(&newer, other, sizeof newer);
    // A higher generation displaces the record only if that copy is valid; the remains of a write
    // cut short do not.
    return !ValidCopy(newer);
}

void ClearMetadata(uint8_t *sector) {
    // The block goes first: cut short here, the records still describe the
    // array and the block is drawn again from them.
    std::memset(sector, 0, sizeof(RaidMetadata));
    std::memset(sector + sizeof(RaidMetadata), 0, 512 - sizeof(RaidMetadata));
}

} // namespace tkemu
