// Array creation, redefinition for a rebuild, and removal.
#include "controller.h"
#include "member_states.h"

#include <bit>
#include <random>

namespace tkemu {

namespace {

struct Definition {
    uint8_t raidType = 0;
    char name[16] = {};
    int count = 0;
    int disks[kMaxMembers] = {};     // by slot
    uint32_t tags[kMaxMembers] = {}; // whole tags by slot
    uint32_t sizes[kMaxMembers] = {};
    uint16_t mode = 0;
    uint8_t blockSizeCode = 0;
    uint32_t referenceSlot = 0;
    uint8_t fromDisk = 0;
};

// Which disk each used slot names: the one disk whose drawn tag, low 4 bits
// cleared, is the slot's tag. Two disks that could fill one slot make the
// definition ambiguous, and it is refused.
bool MapSlots(const DefinitionRequest &request, size_t diskCount, Definition *def) {
    uint32_t byDisk[kMaxMembers]; // copied out: members of a packed struct may lie unaligned
    std::memcpy(byDisk, request.diskTagsByDisk, sizeof byDisk);
    bool used[kMaxMembers] = {};
    for (int s = 0; s < def->count; ++s) {
        const uint32_t tag = request.memberTags[s];
        int found = -1;
        for (int d = 0; d < kMaxMembers; ++d) {
            if (byDisk[d] == 0 || (byDisk[d] & ~0xFu) != tag) {
                continue;
            }
            if (found >= 0) {
                return false;
            }
            found = d;
        }
        if (found < 0 || used[found] || static_cast<size_t>(found) >= diskCount) {
            return false;
        }
        used[found] = true;
        def->disks[s] = found;
        def->tags[s] = byDisk[found];
    }
    for (int d = 0; d < kMaxMembers; ++d) {
        if (byDisk[d] != 0 && !used[d]) {
            return false;
        }
    }
    return true;
}

// The used slots are the leading ones with a tag; a tag after an empty slot
// makes the definition unsound.
bool CountSlots(const DefinitionRequest &request, Definition *def) {
    while (def->count < kMaxMembers && request.memberTags[def->count] != 0) {
        ++def->count;
    }
    for (int s = def->count; s < kMaxMembers; ++s) {
        if (request.memberTags[s] != 0) {
            return false;
        }
    }
    return true;
}

// Every member starts at sector 0 and has a size of two 16-bit halves; the
// unused slots have none.
bool ReadSizes(const DefinitionRequest &request, Definition *def) {
    for (int s = 0; s < kMaxMembers; ++s) {
        const uint32_t high = request.memberSizeHigh[s];
        const uint32_t low = request.memberSizeLow[s];
        if (request.memberStartHigh[s] != 0 || high > 0xFFFF || low > 0xFFFF) {
            return false;
        }
        def->sizes[s] = high << 16 | low;
        if (s >= def->count && def->sizes[s] != 0) {
            return false;
        }
    }
    return true;
}

bool Decode(const uint8_t *payload, size_t diskCount, Definition *def) {
    const DefinitionRequest request = ReadRequest<DefinitionRequest>(payload);
    def->raidType = request.raidType;
    std::memcpy(def->name, request.name, sizeof def->name);
    def->mode = request.mode;
    def->blockSizeCode = request.blockSizeCode;
    def->referenceSlot = request.referenceSlot;
    def->fromDisk = request.fromDisk;
    if (!CountSlots(request, def) || !ReadSizes(request, def)) {
        return false;
    }
    if (def->raidType > kRaid5 || def->count < 2 || def->fromDisk > 1) {
        return false;
    }
    if (!(def->mode == 3 && def->fromDisk == 0) && def->mode != 11) {
        return false;
    }
    if (def->raidType == kRaid1 || def->raidType == kJbod) {
        def->blockSizeCode = 0;
    }
    return MapSlots(request, diskCount, def);
}

// Every member disk is a plugged hard disk with room for its member and the
// metadata sector after it.
bool DisksFit(const Inventory &inventory, const Definition &def) {
    for (int s = 0; s < def.count; ++s) {
        const DiskSlot &disk = inventory.disks[def.disks[s]];
        if (!disk.usable || (disk.config->deviceType != 1 && disk.config->deviceType != 4)) {
            return false;
        }
        if (def.sizes[s] == 0 || def.sizes[s] > disk.image->Sectors() - 1) {
            return false;
        }
    }
    return true;
}

bool FreeArrayId(const Inventory &inventory, uint8_t *id) {
    for (uint8_t candidate = 0; candidate < kMaxDisks; ++candidate) {
        bool taken = false;
        for (const DiskSlot &disk : inventory.disks) {
            taken = taken || (disk.hasRecord && disk.record.arrayId == candidate);
        }
        for (const Array &array : inventory.arrays) {
            taken = taken || array.record.arrayId == candidate;
        }
        if (!taken) {
            *id = candidate;
            return true;
        }
    }
    return false;
}

uint64_t NewUid() {
    std::random_device device;
    uint64_t uid = 0;
    while (uid == 0) {
        uid = static_cast<uint64_t>(device()) << 32 | device();
    }
    return uid;
}

ArrayRecord BaseRecord(const Definition &def) {
    ArrayRecord r{};
    r.memberCount = static_cast<uint8_t>(def.count);
    r.raidType = def.raidType;
    r.blockSizeCode = def.blockSizeCode;
    std::memcpy(r.name, def.name, 16);
    for (int s = 0; s < def.count; ++s) {
        r.memberTags[s] = def.tags[s];
        r.memberSizes[s] = def.sizes[s];
    }
    return r;
}

// Where a creation from a disk starts, per level.
void StartMigration(const Definition &def, const ArrayGeometry &g, ArrayRecord *r) {
    switch (LevelOf(def.raidType)) {
    case kRaid0:
    case kRaid10:
        r->taskPosition = g.stripeSectors; // stripe 0 already lies where the array wants it
        return;
    case kRaid1:
        // Every member but the disk with the data is to be copied.
        r->staleMask = static_cast<uint16_t>(((1u << def.count) - 1) & ~1u);
        return;
    case kJbod:
    case kRaid5:
        return; // JBOD moves nothing; RAID 5 counts its rows from 0
    }
}

bool CreateNew(Command &c, const Definition &def, const ArrayGeometry &g) {
    for (int s = 0; s < def.count; ++s) {
        if (!c.inventory.IsPlain(def.disks[s])) {
            return false;
        }
    }
    Array array;
    ArrayRecord r = BaseRecord(def);
    if (!FreeArrayId(c.inventory, &r.arrayId)) {
        return false;
    }
    r.uid = NewUid();
    if (def.fromDisk) {
        r.state = kStateMigrating;
        r.taskKind = kTaskMigration;
        StartMigration(def, g, &r);
    } else if (def.raidType == kRaid5) {
        r.state = kStateInitializing;
        r.taskKind = kTaskParityInit;
    } else {
        r.state = kStateNormal;
    }
    std::fill(std::begin(array.disks), std::end(array.disks), -1);
    for (int s = 0; s < def.count; ++s) {
        array.disks[s] = def.disks[s];
    }
    return StoreArray(c.inventory, array, r);
}

// A tag for a new member whose low-cleared value no other member has.
uint32_t UniqueTag(const ArrayRecord &r, int slot, uint32_t tag) {
    for (int tries = 0; tries < 4096; ++tries) {
        bool clash = false;
        for (int s = 0; s < r.memberCount; ++s) {
            clash = clash || (s != slot && (r.memberTags[s] & ~0xFu) == (tag & ~0xFu));
        }
        if (!clash) {
            return tag;
        }
        tag = tag + 16 > 32767 ? 16 + (tag & 0xF) : tag + 16;
    }
    return tag;
}

// The whole tag of a disk that takes over a slot differs from the replaced
// member's, so that member, plugged back, no longer claims the slot.
uint32_t ReplacementTag(const ArrayRecord &r, int slot, uint32_t tag) {
    tag = UniqueTag(r, slot, tag);
    if (tag == r.memberTags[slot]) {
        tag = (tag & ~0xFu) | ((tag + 1) & 0xFu);
    }
    return tag;
}

// The reference slot of a rebuild: for a mirror the current survivor the data
// comes from; for RAID 5 the member to recompute (a new disk or a stale one).
bool ReferenceFits(const Array &target, const Definition &def) {
    const uint32_t ref = def.referenceSlot;
    if (ref >= static_cast<uint32_t>(def.count)) {
        return false;
    }
    const bool kept = target.disks[ref] == def.disks[ref];
    const bool stale = (target.record.staleMask >> ref & 1) != 0;
    if (target.record.raidType == kRaid5) {
        return !kept || stale;
    }
    return kept && !stale;
}

// Mode 11 without a disk that holds data: the array keeps its identity, id
// and survivors; the new disks take over their slots and are rebuilt from
// the reference slot.
bool Redefine(Command &c, const Definition &def, const ArrayGeometry &g) {
    Array *target = nullptr;
    for (int s = 0; s < def.count; ++s) {
        int disk = def.disks[s];
        if (c.inventory.IsPlain(disk)) {
            continue;
        }
        for (Array &array : c.inventory.arrays) {
            if (array.record.memberCount > s && array.disks[s] == disk) {
                if (target && target != &array) {
                    return false;
                }
                target = &array;
            }
        }
        if (!target || target->disks[s] != disk) {
            return false;
        }
    }
    if (!target || !target->geometryOk) {
        return false;
    }
    ArrayRecord r = target->record;
    if (r.raidType != def.raidType || r.memberCount != def.count || r.raidType == kJbod ||
        r.raidType == kRaid0 || MemberLength(g, 0) != MemberLength(target->geometry, 0)) {
        return false;
    }
    if (!ReferenceFits(*target, def)) {
        return false;
    }
    // RAID 5 recomputes the reference slot; a mirror copies onto the slot
    // taken over.
    r.taskTarget = r.raidType == kRaid5 ? static_cast<uint8_t>(def.referenceSlot + 1) : 0;
    int replaced[kMaxMembers];
    int count = 0;
    for (int s = 0; s < def.count; ++s) {
        if (target->disks[s] == def.disks[s]) {
            continue;
        }
        replaced[count++] = s;
        r.memberTags[s] = ReplacementTag(r, s, def.tags[s]);
        r.staleMask = static_cast<uint16_t>(r.staleMask | 1u << s);
        if (r.taskTarget == 0) {
            r.taskTarget = static_cast<uint8_t>(s + 1);
        }
    }
    if (r.taskTarget == 0) {
        // Every member kept: the rebuild rewrites a copy of the reference.
        const uint32_t copies = CopySlots(target->geometry, static_cast<int>(def.referenceSlot)) &
                                ~(1u << def.referenceSlot);
        const uint32_t stale = copies & r.staleMask;
        if (copies != 0) {
            r.taskTarget = static_cast<uint8_t>(std::countr_zero(stale != 0 ? stale : copies) + 1);
        }
    }
    // A rebuild that would read a member not holding current data would
    // declare what it made from it current: the array stays as it is.
    if (!RebuildSourcesCurrent(target->geometry, r)) {
        return false;
    }
    for (int k = 0; k < count; ++k) {
        target->disks[replaced[k]] = def.disks[replaced[k]];
    }
    std::memcpy(r.name, def.name, 16);
    r.state = kStateRebuilding;
    r.taskKind = kTaskRebuild;
    r.taskPosition = 0;
    r.taskPosition2 = 0;
    r.flags |= kRecordRebuilt;
    return StoreArray(c.inventory, *target, r);
}

} // namespace

bool HandleCreateDiskArray(Command &c) {
    Definition def;
    if (!Decode(c.payload, c.inventory.disks.size(), &def) || !DisksFit(c.inventory, def)) {
        return false;
    }
    ArrayGeometry g;
    if (!MakeGeometry(def.raidType, static_cast<uint8_t>(def.count), def.blockSizeCode, def.sizes,
                      &g) ||
        VolumeSectors(g) > 0xFFFFFFFFu) {
        return false;
    }
    if (def.mode == 11 && !def.fromDisk) {
        return Redefine(c, def, g);
    }
    return CreateNew(c, def, g);
}

// Every present disk that carries a record of the array loses it: its members
// and former members alike (a member replaced in a rebuild and plugged back
// still holds an older record, which would otherwise bring the array back as
// the newest of its identity). A disk unplugged now keeps its record.
bool HandleRemoveDiskArray(Command &c) {
    Array *array = c.inventory.Find(c.payload[0]);
    if (!array) {
        return false;
    }
    const uint64_t uid = array->record.uid;
    auto holds = [&](const DiskSlot &disk) {
        return disk.usable && disk.hasRecord && disk.record.uid == uid;
    };
    // As for every record update: a sector changed since it was read refuses
    // the whole removal.
    for (size_t d = 0; d < c.inventory.disks.size(); ++d) {
        if (holds(c.inventory.disks[d]) && !Unchanged(c.inventory, static_cast<int>(d))) {
            return false;
        }
    }
    for (DiskSlot &disk : c.inventory.disks) {
        if (holds(disk)) {
            ClearMetadata(disk.image->MetadataSector());
        }
    }
    return true;
}

} // namespace tkemu
