/*
 * Builds the arrays of a controller from the records in the last sectors of its disks, describes
 * disks and arrays in fixed-layout info records, and stores changed records back. Assemble must
 * run first: it reads the disks, groups their records by identity and settles the array numbers,
 * which change in memory only. The other functions work on that result, where an array names its
 * disks by index. Changes reach the disks through StoreArray, which refuses when a sector no
 * longer holds what was read, and raises the generation by which the next assembly picks the
 * newest record. Disk slots point into the config and the images, so both must outlive the
 * inventory.
 */
#include "inventory.h"

#include "member_states.h"

#include <algorithm>
#include <cstring>

namespace tkemu {

// The pointer leads into the arrays vector, so the next Assemble, which clears and sorts that
// vector, invalidates it.
Array *Inventory::Find(uint8_t arrayId) {
    for (auto &array : arrays) {
        if (array.record.arrayId == arrayId) {
            return &array;
        }
    }
    return nullptr;
}

// An index out of range is simply not plain. A disk that still holds a record but got no slot in
// an array does count as plain when its device type fits.
bool Inventory::IsPlain(int disk) const {
    if (disk < 0 || disk >= static_cast<int>(disks.size())) {
        return false;
    }
    const DiskSlot &d = disks[disk];
    return d.usable && !d.member && (d.config->deviceType == 1 || d.config->deviceType == 4);
}

static void ReadDisks(const ControllerConfig &config,
                      const std::vector<std::unique_ptr<DiskImage>> &images, Inventory *inventory) {
    // Fresh slots drop the membership and records of an earlier assembly; AssembleOne skips a disk
    // whose member flag is already set.
    inventory->disks.assign(config.disks.size(), DiskSlot{});
    for (size_t d = 0; d < config.disks.size(); ++d) {
        DiskSlot &slot = inventory->disks[d];
        slot.config = &config.disks[d];
        slot.image = d < images.size() ? images[d].get() : nullptr;
        // Usable implies an image, and later code relies on that when it touches the metadata
        // sector without a null check.
        slot.usable = slot.image && slot.config->present && !slot.config->failed;
        if (slot.usable) {
            slot.hasRecord =
                ReadRecord(slot.image->MetadataSector(), &slot.record, &slot.recordCopy);
        }
    }
}

// A block cut short while it was being written is drawn again from the record.
static void RepairBlock(DiskSlot &slot) {
    RaidMetadata block = RenderMetadata(slot.record);
    // The sector is a shared mapping, so a store dirties the file's page. Comparing first leaves
    // an intact block untouched.
    if (std::memcmp(slot.image->MetadataSector(), &block, sizeof block) != 0) {
        std::memcpy(slot.image->MetadataSector(), &block, sizeof block);
    }
}

// Members of one identity: the newest record decides the slots; a disk takes
// its slot only when its own record names that slot and the slot's tag.
static void AssembleOne(Inventory *inventory, uint64_t uid) {
    Array array;
    int newest = -1;
    for (size_t d = 0; d < inventory->disks.size(); ++d) {
        const DiskSlot &slot = inventory->disks[d];
        // The comparison is strict, so among equal generations the lowest disk index wins:
        // generations 7, 9, 9 on disks 0 to 2 choose disk 1.
        if (slot.hasRecord && slot.record.uid == uid &&
            (newest < 0 || slot.record.generation > inventory->disks[newest].record.generation)) {
            newest = static_cast<int>(d);
        }
    }
    // Needs at least one disk with this identity, or the index would be -1; Assemble passes only
    // identities it has just found in a record.
    array.record = inventory->disks[newest].record;
    std::fill(std::begin(array.disks), std::end(array.disks), -1);
    for (size_t d = 0; d < inventory->disks.size(); ++d) {
        DiskSlot &slot = inventory->disks[d];
        if (!slot.hasRecord || slot.record.uid != uid || slot.member) {
            continue;
        }
        uint8_t s = slot.record.slot;
        // The slot is checked against the member count before it is used as an index. If two disks
        // claim one slot with the same tag, the lower index takes it and the other stays outside
        // the array.
        if (s < array.record.memberCount && array.disks[s] < 0 &&
            slot.record.memberTags[s] == array.record.memberTags[s]) {
            array.disks[s] = static_cast<int>(d);
            slot.member = true;
            ++array.present;
            RepairBlock(slot);
        }
    }
    const ArrayRecord &r = array.record;
    // The info record has 32 bits for the size, so a larger volume counts as bad geometry. Such an
    // array is still listed, with size 0.
    array.geometryOk =
        MakeGeometry(r.raidType, r.memberCount, r.blockSizeCode, r.memberSizes, &array.geometry) &&
        VolumeSectors(array.geometry) <= 0xFFFFFFFFu;
    // Nobody may have taken a slot, for instance when the only record names a slot beyond its own
    // member count. Such an array is dropped.
    if (array.present > 0) {
        inventory->arrays.push_back(array);
    }
}

static void SortById(std::vector<Array> &arrays) {
    std::stable_sort(arrays.begin(), arrays.end(), [](const Array &a, const Array &b) {
        return a.record.arrayId < b.record.arrayId;
    });
}

// Every array gets a number of its own from 0 to 13, apart from the SINGLE
// entries' 0x80 + d. A record brought from elsewhere may carry any number: one
// of 14 or more, or one that an array met earlier already holds, is replaced
// by the lowest free number (there are never more than 14 arrays, each with a
// disk of its own present).
static void NumberArrays(Inventory *inventory) {
    // The sort is stable, so of two arrays with one number, the one found on the lower disk keeps
    // it. Numbers 3, 3 and 20 become 3, 0 and 1.
    SortById(inventory->arrays);
    bool taken[kMaxMembers] = {};
    // These pointers into the vector hold only while it is not reordered, so the second sort has
    // to wait until the new numbers are given.
    std::vector<Array *> unnumbered;
    for (Array &array : inventory->arrays) {
        const uint8_t id = array.record.arrayId;
        if (id < kMaxMembers && !taken[id]) {
            taken[id] = true;
        } else {
            unnumbered.push_back(&array);
        }
    }
    uint8_t next = 0;
    for (Array *array : unnumbered) {
        while (next < kMaxMembers && taken[next]) {
            ++next;
        }
        if (next == kMaxMembers) {
            break;
        }
        taken[next] = true;
        array->record.arrayId = next;
        // The disks still hold the old number; the flag tells StoreNewNumbers to write the new
        // one.
        array->renumbered = true;
    }
    SortById(inventory->arrays);
}

void Assemble(const ControllerConfig &config, const std::vector<std::unique_ptr<DiskImage>> &images,
              Inventory *inventory) {
    ReadDisks(config, images, inventory);
    inventory->arrays.clear();
    std::vector<uint64_t> done;
    for (const DiskSlot &slot : inventory->disks) {
        const uint64_t uid = slot.record.uid; // a packed field: copy before binding a reference
        // Each identity is assembled once, at the first disk that carries it, so arrays start out
        // in disk order.
        if (!slot.hasRecord || std::find(done.begin(), done.end(), uid) != done.end()) {
            continue;
        }
        done.push_back(uid);
        AssembleOne(inventory, uid);
    }
    NumberArrays(inventory);
}

uint8_t ReportedState(const Array &array) {
    const ArrayRecord &r = array.record;
    bool missing = array.present < r.memberCount;
    // Only bits of existing slots count: with 4 members the mask is 0xF, and a stray bit 5 is
    // ignored.
    bool stale = (r.staleMask & ((1u << r.memberCount) - 1)) != 0;
    // A rebuild that lost a member (its target or a survivor) cannot finish.
    if (r.state == kStateRebuilding && !missing) {
        return r.state;
    }
    // A missing member overrides whatever state is stored, while a stale one overrides only the
    // two states named here.
    if (missing || (stale && (r.state == kStateNormal || r.state == kStateNeedsResync))) {
        return kStateCritical;
    }
    return r.state;
}

// The stored target is one-based so that 0 can mean none: target 3 is slot 2 and gives the mask 1
// << 2 = 4.
ArrayTask TaskOf(const Array &array) {
    const ArrayRecord &r = array.record;
    return ArrayTask{r.taskKind, r.taskPosition, r.taskPosition2, r.staleMask,
                     static_cast<uint16_t>(r.taskTarget != 0 ? 1u << (r.taskTarget - 1) : 0)};
}

// Pads with spaces or cuts to 40 characters and swaps each pair of bytes, as ATA identify strings
// have them: "EMUL" is stored as "MELU". No terminator is written.
static void PutModel(char *out, const std::string &model) {
    char text[40];
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, model.data(), std::min(model.size(), sizeof text));
    for (size_t i = 0; i < sizeof text; i += 2) {
        out[i] = text[i + 1];
        out[i + 1] = text[i];
    }
}

// The array that a disk outside every array still holds a record of.
static const Array *FormerArray(const Inventory &inventory, const DiskSlot &slot) {
    // A disk that is a member has its metadata shown instead, so only a leftover record leads to
    // an array here.
    if (!slot.usable || !slot.hasRecord || slot.member) {
        return nullptr;
    }
    for (const Array &array : inventory.arrays) {
        if (array.record.uid == slot.record.uid) {
            return &array;
        }
    }
    return nullptr;
}

PhysicalDiskInfo DiskRecord(const Inventory &inventory, int disk) {
    PhysicalDiskInfo info;
    std::memset(&info, 0, sizeof info);
    const DiskSlot &slot = inventory.disks[disk];
    // An absent disk gives a record of zeros, its DiskId included. The index itself is not
    // checked, so the caller must pass a valid one.
    if (!slot.config->present || !slot.image) {
        return info;
    }
    const DiskConfig &c = *slot.config;
    info.DiskId = static_cast<uint8_t>(disk);
    info.Channel = c.channel;
    info.Priority = c.priority;
    info.DeviceType = c.deviceType;
    PutModel(info.ModelName, c.model.empty() ? std::string("EMULATED DISK") : c.model);
    uint64_t sectors = slot.image->Sectors();
    // Larger disks are reported at the 32-bit limit instead of wrapping round to a small size.
    info.CapacitySectors = sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sectors);
    // Unlike the model, the serial keeps its byte order; a short one is followed by the zeros set
    // above.
    std::memcpy(info.SerialNumber, c.serial.data(), std::min(c.serial.size(), size_t{20}));
    info.LinkSpeed = c.linkSpeed;
    info.FeatureFlags = c.ncq ? 0x40 : 0;
    uint32_t status = c.failed ? kDiskStatusFailed : 0;
    // A disk whose record was superseded by a redefinition is shown plain,
    // and, while that array exists, as its former member.
    if (slot.usable && (!slot.hasRecord || slot.member)) {
        std::memcpy(&info.Metadata, slot.image->MetadataSector(), sizeof info.Metadata);
    } else if (const Array *former = FormerArray(inventory, slot)) {
        status |= kDiskStatusFormerMember | uint32_t{former->record.arrayId} << kFormerArrayShift;
    }
    for (size_t i = 0; i < sizeof info.Reserved44; ++i) { // little-endian, as every record field
        info.Reserved44[i] = static_cast<uint8_t>(status >> (8 * i));
    }
    return info;
}

DiskArrayInfo ArrayInfoRecord(const Array &array) {
    DiskArrayInfo info;
    std::memset(&info, 0, sizeof info);
    const ArrayRecord &r = array.record;
    info.ArrayId = r.arrayId;
    std::memcpy(info.Name, r.name, sizeof info.Name);
    // The cast loses nothing, since geometryOk already includes the 32-bit limit.
    info.SizeSectors = array.geometryOk ? static_cast<uint32_t>(VolumeSectors(array.geometry)) : 0;
    info.RaidType = r.raidType;
    info.PresentMemberCount = static_cast<uint8_t>(array.present);
    // Zero is a valid disk number, so empty slots need a marker of their own.
    std::memset(info.MemberDiskIds, kNoDisk, sizeof info.MemberDiskIds);
    for (int s = 0; s < r.memberCount; ++s) {
        if (array.disks[s] >= 0) {
            info.MemberDiskIds[s] = static_cast<uint8_t>(array.disks[s]);
        }
        // Tags are given for missing members too, with the low four bits cleared: 0x1234567B is
        // reported as 0x12345670.
        info.MemberTags[s] = r.memberTags[s] & ~0xFu;
    }
    info.MemberCount = r.memberCount;
    info.State = ReportedState(array);
    info.BlockSizeCode = r.blockSizeCode;
    info.TaskKind = r.taskKind;
    info.TaskPosition = r.taskPosition;
    info.TaskPosition2 = r.taskPosition2;
    return info;
}

DiskArrayInfo SingleRecord(const Inventory &inventory, int disk) {
    DiskArrayInfo info;
    std::memset(&info, 0, sizeof info);
    info.ArrayId = static_cast<uint8_t>(kSingleIdBase + disk);
    std::string name = "Disk " + std::to_string(disk);
    std::memcpy(info.Name, name.data(), name.size());
    // The last sector holds the metadata and is not offered as data: an image of 2048 sectors
    // shows 2047.
    uint64_t sectors = inventory.disks[disk].image->Sectors() - 1;
    info.SizeSectors = sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sectors);
    info.RaidType = 6;
    info.PresentMemberCount = 1;
    std::memset(info.MemberDiskIds, kNoDisk, sizeof info.MemberDiskIds);
    info.MemberDiskIds[0] = static_cast<uint8_t>(disk);
    info.MemberCount = 1;
    info.State = kStateNormal;
    return info;
}

// A disk read without a record passes null, so a record that has appeared there since can be
// noticed as well.
bool Unchanged(const Inventory &inventory, int d) {
    const DiskSlot &disk = inventory.disks[d];
    return SectorHolds(disk.image->MetadataSector(), disk.hasRecord ? &disk.record : nullptr,
                       disk.recordCopy);
}

bool StoreArray(Inventory &inventory, Array &array, const ArrayRecord &record) {
    // All members are checked before anything is changed, so a refusal leaves both the disks and
    // the array in memory as they were.
    for (int s = 0; s < record.memberCount && s < kMaxMembers; ++s) {
        if (array.disks[s] >= 0 && inventory.disks[array.disks[s]].usable &&
            !Unchanged(inventory, array.disks[s])) {
            return false;
        }
    }
    // Disks with this identity count even when they hold no slot, or their leftover record could
    // win the next assembly. With the record at 5 and such a disk at 8, the new generation is 9.
    uint64_t generation = record.generation;
    for (const DiskSlot &slot : inventory.disks) {
        if (slot.hasRecord && slot.record.uid == record.uid) {
            generation = std::max(generation, uint64_t{slot.record.generation});
        }
    }
    array.record = record;
    array.record.generation = generation + 1;
    // Each usable member's own record (its slot), sealed together.
    ArrayRecord own[kMaxMembers];
    int disks[kMaxMembers];
    int count = 0;
    for (int s = 0; s < record.memberCount && s < kMaxMembers; ++s) {
        int d = array.disks[s];
        if (d < 0 || !inventory.disks[d].usable) {
            continue;
        }
        own[count] = array.record;
        own[count].slot = static_cast<uint8_t>(s);
        disks[count++] = d;
    }
    SealRecords(own, count);
    for (int m = 0; m < count; ++m) {
        DiskSlot &disk = inventory.disks[disks[m]];
        // The returned copy is kept along with the record, because the next Unchanged check and
        // the next write both start from them.
        disk.recordCopy = WriteSealedRecord(disk.image->MetadataSector(), own[m], disk.recordCopy);
        disk.record = own[m];
        disk.hasRecord = true;
    }
    return true;
}

bool StoreNewNumbers(Inventory &inventory) {
    bool written = false;
    for (Array &array : inventory.arrays) {
        if (!array.renumbered) {
            continue;
        }
        array.renumbered = false;
        // StoreArray stands first so that it runs for every renumbered array; after the || it
        // would be skipped once one had been written.
        written = StoreArray(inventory, array, array.record) || written;
    }
    return written;
}

// The stale mask the array's survivors should hold, and whether a present
// member's own record still calls it current though the array does not. A
// member that was the only current copy of its data when it left, with none
// made current since, is current again.
static uint16_t WantedStaleMask(const Inventory &inventory, const Array &array, bool *outdated) {
    const ArrayRecord &r = array.record;
    // Absent members are added in a pass of their own, so that the second pass judges returning
    // members against the complete mask. With slot 1 of 2 missing, mask 0 becomes 2.
    uint16_t mask = r.staleMask;
    for (int s = 0; s < r.memberCount; ++s) {
        int d = array.disks[s];
        if (d < 0 || !inventory.disks[d].usable) {
            mask = static_cast<uint16_t>(mask | 1u << s);
        }
    }
    for (int s = 0; s < r.memberCount; ++s) {
        int d = array.disks[s];
        if (d < 0 || !inventory.disks[d].usable || !(mask >> s & 1)) {
            continue;
        }
        const uint16_t own = inventory.disks[d].record.staleMask;
        // The member's own record agrees that it is stale, so there is nothing to settle.
        if (own >> s & 1) {
            continue;
        }
        // Either way a store is due: the array takes the member back as current, or the member's
        // own record must learn that it is stale. A cleared bit also counts for the slots that
        // follow.
        if (SoleCopyReturned(array.geometry, s, own, mask)) {
            mask = static_cast<uint16_t>(mask & ~(1u << s));
        }
        *outdated = true;
    }
    return mask;
}

static bool AnySurvivor(const Inventory &inventory, const Array &array) {
    for (int s = 0; s < array.record.memberCount; ++s) {
        if (array.disks[s] >= 0 && inventory.disks[array.disks[s]].usable) {
            return true;
        }
    }
    return false;
}

bool MarkMissingStale(Inventory &inventory) {
    bool written = false;
    for (Array &array : inventory.arrays) {
        // With no usable member, a store would reach no disk and would change the record only in
        // memory.
        if (!array.geometryOk || !Redundant(array.record.raidType) ||
            !AnySurvivor(inventory, array)) {
            continue;
        }
        bool outdated = false;
        const uint16_t mask = WantedStaleMask(inventory, array, &outdated);
        // Storing raises the generation, so an array whose marks already agree is left alone.
        if (mask == array.record.staleMask && !outdated) {
            continue;
        }
        // Working on a copy keeps array.record as it was if StoreArray refuses.
        ArrayRecord r = array.record;
        r.staleMask = mask;
        written = StoreArray(inventory, array, r) || written;
    }
    return written;
}

bool SettleInterruptedWrites(Inventory &inventory) {
    bool written = false;
    for (Array &array : inventory.arrays) {
        // Unlike MarkMissingStale, this does not ask for redundancy; the unclean flag alone
        // selects the arrays.
        if (!(array.record.flags & kRecordUnclean) || !array.geometryOk ||
            !AnySurvivor(inventory, array)) {
            continue;
        }
        // One bit for each slot with a usable disk: slots 0 and 2 give 5. The record to store is
        // worked out from this mask.
        uint32_t present = 0;
        for (int s = 0; s < array.record.memberCount; ++s) {
            if (array.disks[s] >= 0 && inventory.disks[array.disks[s]].usable) {
                present |= 1u << s;
            }
        }
        written = StoreArray(inventory, array,
                             AfterInterruptedWrite(array.geometry, array.record, present)) ||
                  written;
    }
    return written;
}

} // namespace tkemu
