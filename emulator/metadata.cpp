#include "metadata.h"

#include <cstring>

namespace tkemu {

static const char kRecordMagic[4] = {'T', 'K', 'A', 'R'};
constexpr uint16_t kRecordVersion = 1;

uint16_t MetadataWordSum(const RaidMetadata &block) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&block);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof block; i += 2)
        sum += static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8);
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

static uint32_t RecordChecksum(ArrayRecord record) {
    record.checksum = 0;
    return Fnv1a(reinterpret_cast<const uint8_t *>(&record), sizeof record);
}

RaidMetadata RenderMetadata(const ArrayRecord &record) {
    RaidMetadata block;
    std::memset(&block, 0, sizeof block);
    block.Signature[0] = 'T';
    block.Signature[1] = 'K';
    uint8_t slot = record.slot < 14 ? record.slot : 0;
    block.DiskTag = record.memberTags[slot];
    block.StaleMemberMask = record.staleMask;
    std::memcpy(block.ArrayName, record.name, sizeof block.ArrayName);
    block.RaidType = record.raidType;
    block.MemberFlags = (record.staleMask >> slot & 1) ? 0 : kFlagCurrent;
    std::memcpy(block.MemberTags, record.memberTags, sizeof block.MemberTags);
    // The last reserved word balances the sum to zero.
    uint16_t sum = MetadataWordSum(block);
    uint16_t balance = static_cast<uint16_t>(0x10000u - sum);
    block.Reserved120[6] = static_cast<uint8_t>(balance);
    block.Reserved120[7] = static_cast<uint8_t>(balance >> 8);
    return block;
}

static bool ValidCopy(const ArrayRecord &record) {
    return std::memcmp(record.magic, kRecordMagic, 4) == 0 && record.version == kRecordVersion &&
           record.length == sizeof(ArrayRecord) && record.checksum == RecordChecksum(record) &&
           record.slot < record.memberCount && record.memberCount >= 1 && record.memberCount <= 14;
}

bool ReadRecord(const uint8_t *sector, ArrayRecord *record, int *copy) {
    bool found = false;
    for (int i = 0; i < 2; ++i) {
        ArrayRecord candidate;
        std::memcpy(&candidate, sector + kRecordOffsets[i], sizeof candidate);
        if (ValidCopy(candidate) && (!found || candidate.generation > record->generation)) {
            *record = candidate;
            found = true;
            if (copy)
                *copy = i;
        }
    }
    return found;
}

// The copy of the sector that holds the newest valid record, or, when
// neither is valid, one of them: the copy of the higher generation is the
// newest valid one unless it is invalid.
static int NewestCopy(const uint8_t *sector) {
    uint64_t generations[2];
    for (int i = 0; i < 2; ++i)
        std::memcpy(&generations[i], sector + kRecordOffsets[i] + offsetof(ArrayRecord, generation),
                    sizeof generations[i]);
    const int higher = generations[1] > generations[0] ? 1 : 0;
    ArrayRecord copy;
    std::memcpy(&copy, sector + kRecordOffsets[higher], sizeof copy);
    return ValidCopy(copy) ? higher : 1 - higher;
}

int WriteRecord(uint8_t *sector, ArrayRecord record, int newest) {
    std::memcpy(record.magic, kRecordMagic, 4);
    record.version = kRecordVersion;
    record.length = sizeof(ArrayRecord);
    record.checksum = RecordChecksum(record);
    // Overwrite the copy that is not the newest valid one.
    if (newest != 0 && newest != 1)
        newest = NewestCopy(sector);
    const int target = 1 - newest;
    std::memcpy(sector + kRecordOffsets[target], &record, sizeof record);
    RaidMetadata block = RenderMetadata(record);
    std::memcpy(sector, &block, sizeof block);
    return target;
}

void ClearMetadata(uint8_t *sector) {
    // The block goes first: cut short here, the records still describe the
    // array and the block is drawn again from them.
    std::memset(sector, 0, sizeof(RaidMetadata));
    std::memset(sector + sizeof(RaidMetadata), 0, 512 - sizeof(RaidMetadata));
}

} // namespace tkemu
