/*
 * Prepares, runs and checks array operations that can be interrupted and taken up again. Prepare
 * fills the disks, lets Setup bring an array to the point where its work is due, and records the
 * expected volume bytes. RunWork then does the work through a handle of its own, finding the array
 * by name, so it can run in another process that knows only the operation and the two disk
 * numbers. After an interruption ResumeFlag tells from the current record how to call RunWork
 * again. Verify finally rebuilds the volume from the member disks with ChunkPlace and compares it
 * with the recorded bytes.
 */
#include "support/reliability_machine.h"

#include "support/requests.h"
#include "support/tool_process.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

using tkraid::testing::MakeRequest;

namespace tkraid::testing {
namespace fs = std::filesystem;

const std::vector<Operation> &Operations() {
    // Static, so the pointers FindOperation returns stay valid. The last column is the block-size
    // code that Unit turns into sectors: 4 gives 32, 6 gives 128.
    static const std::vector<Operation> ops = {
        {"create-raid0", Work::CreateFromDisk, TKRAID_TYPE_RAID0, 2, 6},
        {"create-raid1", Work::CreateFromDisk, TKRAID_TYPE_RAID1, 2, 5},
        {"create-raid10", Work::CreateFromDisk, TKRAID_TYPE_RAID10, 4, 4},
        {"create-raid5", Work::CreateFromDisk, TKRAID_TYPE_RAID5, 3, 4},
        {"rebuild-raid1", Work::Rebuild, TKRAID_TYPE_RAID1, 2, 5},
        {"rebuild-raid10", Work::Rebuild, TKRAID_TYPE_RAID10, 4, 4},
        {"rebuild-raid5", Work::Rebuild, TKRAID_TYPE_RAID5, 3, 4},
        {"resync-raid1", Work::Resync, TKRAID_TYPE_RAID1, 2, 5},
        {"resync-raid10", Work::Resync, TKRAID_TYPE_RAID10, 4, 4},
        {"init-raid5", Work::Init, TKRAID_TYPE_RAID5, 3, 4},
    };
    return ops;
}

const Operation *FindOperation(const std::string &name) {
    for (const Operation &op : Operations()) {
        if (name == op.name) {
            return &op;
        }
    }
    return nullptr;
}

void UseBigChunks(const MachineFixture &m) {
    m.SetPrivateSettings("\"UseBigUnCache\"=dword:00000001\r\n");
}

// ---- layouts, worked out independently of the emulator ----

Place ChunkPlace(uint8_t raidType, int members, uint64_t chunk, uint32_t stripe) {
    const uint64_t n = static_cast<uint64_t>(members);
    switch (raidType) {
    case TKRAID_TYPE_RAID0:
        return {static_cast<int>(chunk % n), chunk / n * stripe};
    case TKRAID_TYPE_RAID10:
        // The slot is the first of a mirrored pair; its copy is the next slot. With 4 members,
        // chunk 3 lies in pair 1, so slot 2, one stripe in.
        return {2 * static_cast<int>(chunk % (n / 2)), chunk / (n / 2) * stripe};
    case TKRAID_TYPE_RAID5: {
        // Parity starts on the last slot and moves one slot down per row; the data begins just
        // after it and wraps round. With 3 members, row 0 has parity on slot 2 and chunks 0 and 1
        // on slots 0 and 1; row 1 has parity on slot 1, chunk 2 on slot 2 and chunk 3 on slot 0.
        const uint64_t row = chunk / (n - 1);
        const uint64_t parity = (n - 1) - row % n;
        return {static_cast<int>((parity + 1 + chunk % (n - 1)) % n), row * stripe};
    }
    default:
        return {0, chunk * stripe};
    }
}

// Sectors each member gives to the volume, worked back from the array's size. For 8000 sectors,
// RAID 10 over 4 members gives 4000 each, and so does RAID 5 over 3, where one member's worth is
// parity.
static uint32_t MemberLength(const DiskArrayInfo &a) {
    const uint32_t n = a.MemberCount;
    switch (a.RaidType) {
    case TKRAID_TYPE_RAID0:
        return a.SizeSectors / n;
    case TKRAID_TYPE_RAID10:
        return a.SizeSectors / n * 2;
    case TKRAID_TYPE_RAID5:
        return a.SizeSectors / (n - 1);
    default:
        return a.SizeSectors;
    }
}

// Chunk unit of the volume reader: the stripe, or 128 sectors for a mirror.
static uint32_t Unit(const DiskArrayInfo &a) {
    return a.RaidType == TKRAID_TYPE_RAID1 ? 128u : 2u << a.BlockSizeCode;
}

// The member images of an array, slot by slot, each its first L sectors.
static std::vector<std::vector<uint8_t>> Members(const MachineFixture &m, const DiskArrayInfo &a) {
    std::vector<std::vector<uint8_t>> members;
    for (int slot = 0; slot < a.MemberCount; ++slot) {
        members.push_back(m.Read(a.MemberDiskIds[slot], 0, MemberLength(a)));
    }
    return members;
}

// Puts the logical volume together chunk by chunk from the member images, reading only the slot
// ChunkPlace names, so mirror copies and parity are not looked at here. Whole chunks are appended
// and the surplus cut off at the end: 50 sectors in units of 32 take two chunks, 64 sectors, cut
// to 50.
static std::vector<uint8_t> VolumeOf(const std::vector<std::vector<uint8_t>> &members,
                                     const DiskArrayInfo &a, uint64_t sectors) {
    const uint32_t u = Unit(a);
    std::vector<uint8_t> volume;
    for (uint64_t c = 0; c * u < sectors; ++c) {
        const Place p = ChunkPlace(a.RaidType, a.MemberCount, c, u);
        const auto from = members[static_cast<size_t>(p.slot)].begin() +
                          static_cast<std::ptrdiff_t>(p.offset * 512);
        volume.insert(volume.end(), from, from + static_cast<std::ptrdiff_t>(u) * 512);
    }
    volume.resize(sectors * 512);
    return volume;
}

// ---- the public API, as a caller uses it ----

static bool OpenController(ControllerHandle *handle) {
    // The count goes in as room for one handle and must come back as one.
    int count = 1;
    return GetAllRaidDeviceHandle(handle, &count, 0) == 1 && count == 1;
}

static bool FindOn(ControllerHandle handle, DiskArrayInfo *array) {
    DiskArrayInfo arrays[TKRAID_MAX_RECORDS] = {};
    uint8_t count = TKRAID_MAX_RECORDS;
    if (GetAllDiskArrayInfo(handle, arrays, &count) != 1) {
        return false;
    }
    for (uint8_t i = 0; i < count && i < TKRAID_MAX_RECORDS; ++i) {
        // The comparison is bounded by the field, since a name that fills it has no terminator.
        if (std::strncmp(arrays[i].Name, kArrayName, sizeof arrays[i].Name) == 0) {
            *array = arrays[i];
            return true;
        }
    }
    return false;
}

// Opens and closes a handle of its own, so it can be called while no other is held. The output is
// left as it was when the array is not found.
bool FreshArray(DiskArrayInfo *array) {
    ControllerHandle handle = nullptr;
    if (!OpenController(&handle)) {
        return false;
    }
    const bool found = FindOn(handle, array);
    CloseRaidHandle(&handle, 1);
    return found;
}

// The request of a creation from a disk, as it was written back: slot order.
static RaidRequest SlotOrder(const DiskArrayInfo &a) {
    std::vector<uint32_t> disks;
    for (int slot = 0; slot < a.MemberCount; ++slot) {
        disks.push_back(a.MemberDiskIds[slot]);
    }
    return MakeRequest(kArrayName, a.RaidType, disks, a.BlockSizeCode);
}

// The result stays -100 unless a controller and the array are found, which keeps that case apart
// from the values the library calls return.
int RunWork(const Operation &op, const Prepared &prepared, const char *windowTitle, int resume) {
    ControllerHandle handle = nullptr;
    if (!OpenController(&handle)) {
        return -100;
    }
    DiskArrayInfo a{};
    int result = -100;
    if (FindOn(handle, &a)) {
        switch (op.work) {
        case Work::CreateFromDisk: {
            const RaidRequest r = SlotOrder(a);
            result =
                CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &r, &a, windowTitle, resume);
            break;
        }
        case Work::Init:
            result = CreateNewRaid_FurtherWork(handle, &a, windowTitle, resume);
            break;
        case Work::Rebuild: {
            // Source first, target second: the order in which LoseAndRedefine took them from the
            // request RebuildRaid filled in.
            RaidRequest r = MakeRequest(
                kArrayName, a.RaidType,
                {static_cast<uint32_t>(prepared.source), static_cast<uint32_t>(prepared.target)},
                a.BlockSizeCode);
            // MakeRequest has set the count to the two disks listed; for RAID 5 it must be the
            // member count instead, 3 in the scenario here.
            if (a.RaidType == TKRAID_TYPE_RAID5) {
                r.DiskCount = a.MemberCount;
            }
            result = RebuildRaid_FurtherWork(handle, &a, &r, windowTitle, resume);
            break;
        }
        case Work::Resync:
            result = ResynchronizeRaid(handle, &a, prepared.source, prepared.target, windowTitle,
                                       resume);
            break;
        }
    }
    CloseRaidHandle(&handle, 1);
    return result;
}

uint8_t TaskKindOf(const Operation &op) {
    switch (op.work) {
    case Work::CreateFromDisk:
        return TKRAID_TASK_CREATE_FROM_DISK;
    case Work::Init:
        return TKRAID_TASK_RAID5_INIT;
    case Work::Rebuild:
        return TKRAID_TASK_REBUILD;
    default:
        return TKRAID_TASK_RESYNC;
    }
}

std::string DescribeArray() {
    DiskArrayInfo a{};
    if (!FreshArray(&a)) {
        return "no array";
    }
    return "state " + std::to_string(a.State) + " task " + std::to_string(a.TaskKind) + " at " +
           std::to_string(a.TaskPosition) + "/" + std::to_string(a.TaskPosition2) + ", " +
           std::to_string(a.PresentMemberCount) + " of " + std::to_string(a.MemberCount) +
           " members";
}

int ResumeFlag(const Operation &op) {
    DiskArrayInfo a{};
    if (!FreshArray(&a)) {
        return -1;
    }
    // The task is looked at before the state, so an array that shows this operation's task is
    // resumed whatever its state says. Another task, or none, means a fresh start unless the state
    // is already the normal 1.
    if (a.TaskKind == TaskKindOf(op)) {
        return 1;
    }
    return a.State == 1 ? -1 : 0;
}

bool Completed(const Operation &op, int result) {
    // The resynchronisation returns an array id, for which 0 is a good value; the other calls
    // report success as exactly 1. The -100 of RunWork fails both tests.
    return op.work == Work::Resync ? result >= 0 : result == 1;
}

// ---- preparing the scenarios ----

namespace {

// The steps of one preparation, sharing the open handle and the latest array record. Each step
// returns false after storing a reason through Fail, so Run can stop at the first failure. The
// handle must be open before Run is called, and Prepare closes it.
struct Setup {
    const Operation &op;
    MachineFixture &m;
    Prepared *prepared;
    std::string *error;
    ControllerHandle handle = nullptr;
    DiskArrayInfo array{};

    // Returns false in every case, so that it can end an `||` chain.
    bool Fail(const std::string &why) {
        *error = why;
        return false;
    }
    bool Refresh() { return FindOn(handle, &array) || Fail("the array is not listed"); }
    // Uses the stored record for disks and sizes, so Refresh has to come first.
    std::vector<uint8_t> WholeVolume() {
        return VolumeOf(Members(m, array), array, array.SizeSectors);
    }
    bool CreateFromDisk(RaidRequest &r) {
        const int index = CreateRaidFromExistingNonRaidDisk(handle, &r, 0, &array);
        return index >= 0 || Fail("creation from a disk gave " + std::to_string(index));
    }
    bool Completed(RaidRequest &r) {
        return CreateRaidFromExistingNonRaidDisk_FurtherWork(handle, &r, &array, nullptr, 0) == 1 ||
               Fail("the creation's copy failed");
    }
    // The copies differ in a few places, the target's being wrong.
    void Corrupt(int disk) {
        const uint32_t length = MemberLength(array);
        // Eight sectors near the start, past the middle and close to the end, so that a copy which
        // skips or stops early leaves a difference. For a length of 8000 they begin at sectors 40,
        // 4003 and 7984.
        for (uint32_t at : {uint32_t{40}, length / 2 + 3, length - 16}) {
            m.Write(disk, at, std::vector<uint8_t>(8 * 512, 0xEE));
        }
    }
    // As after an unclean shutdown: the mirror needs resynchronising.
    bool MarkDirty() {
        const auto lab = tkraid::testing::RunProcess(tkraid::testing::TkraidLabBinary(),
                                                     {"--machine", m.Dir(), "dirty", kArrayName});
        return lab.exitCode == 0 || Fail("tkraid-lab dirty: " + lab.err);
    }
    bool LoseAndRedefine() {
        // In the mirrored types the lost slot is one that ChunkPlace reads from (0, or 2 as the
        // first of the second pair). In RAID 5 slot 1 carries data in some rows and parity in
        // others.
        const int lostSlot = op.raidType == TKRAID_TYPE_RAID1    ? 0
                             : op.raidType == TKRAID_TYPE_RAID10 ? 2
                                                                 : 1;
        m.SetPresent(array.MemberDiskIds[lostSlot], false);
        // RebuildRaid is given this record, so it must already show the loss.
        if (!Refresh()) {
            return false;
        }
        RaidRequest r{};
        // The last disk is the spare: the scenarios use at most four members, disks 0 to 3.
        const int index = RebuildRaid(handle, &array, kDisks - 1, &r);
        if (index < 0) {
            return Fail("the rebuild was refused: " + std::to_string(index));
        }
        prepared->source = static_cast<int>(r.DiskIds[0]);
        prepared->target = static_cast<int>(r.DiskIds[1]);
        return true;
    }
    // Order matters here: the expected bytes are taken while the array's data is still whole,
    // before Corrupt damages the target or LoseAndRedefine removes a member.
    bool Run() {
        std::vector<uint32_t> disks;
        for (int d = 0; d < op.members; ++d) {
            disks.push_back(static_cast<uint32_t>(d));
        }
        RaidRequest r = MakeRequest(kArrayName, op.raidType, disks, op.blockCode);
        if (op.work == Work::Init) {
            const int index = CreateNewRaid(handle, &r, &array);
            if (index < 0 || !Refresh()) {
                return Fail("the new array was not made: " + std::to_string(index));
            }
            // The data chunks as they lie before the parity is built; the work must leave them
            // unchanged.
            prepared->expected = WholeVolume();
            return true;
        }
        if (!CreateFromDisk(r) || !Refresh()) {
            return false;
        }
        if (op.work == Work::CreateFromDisk) {
            // Read before the copy runs, because striping rewrites disk 0 too. It is one member's
            // length, so for a two-disk RAID 0 Verify compares only the first half of the volume.
            prepared->expected = m.Read(0, 0, MemberLength(array));
            return true;
        }
        if (!Completed(r) || !Refresh()) {
            return false;
        }
        prepared->expected = WholeVolume();
        if (op.work == Work::Resync) {
            prepared->source = array.MemberDiskIds[0];
            prepared->target = array.MemberDiskIds[1];
            Corrupt(prepared->target);
            return MarkDirty();
        }
        return LoseAndRedefine();
    }
};

// For unequal inputs: names the sector of the first differing byte (byte 1030 is in sector 2), or
// both lengths when the shorter is a prefix of the longer.
std::string FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) {
            return "sector " + std::to_string(i / 512);
        }
    }
    return "length " + std::to_string(a.size() / 512) + " vs " + std::to_string(b.size() / 512);
}

std::string CheckRedundancy(const DiskArrayInfo &a, const std::vector<std::vector<uint8_t>> &m) {
    if (a.RaidType == TKRAID_TYPE_RAID1 || a.RaidType == TKRAID_TYPE_RAID10) {
        // Slots are compared with the first of their group: the whole array for RAID 1, a pair for
        // RAID 10, where slot 3 is held against 3 - 3 % 2 = 2.
        const int step = a.RaidType == TKRAID_TYPE_RAID1 ? a.MemberCount : 2;
        for (int slot = 0; slot < a.MemberCount; ++slot) {
            const int copyOf = slot - slot % step;
            if (m[slot] != m[copyOf]) {
                return "slot " + std::to_string(slot) + " differs from slot " +
                       std::to_string(copyOf) + " at " + FirstDifference(m[slot], m[copyOf]);
            }
        }
    }
    if (a.RaidType == TKRAID_TYPE_RAID5) {
        // Parity is the XOR of the data, so the XOR over all members is zero in each row,
        // whichever slot holds the parity: 5A ^ 3C ^ 66 = 0.
        std::vector<uint8_t> sum(m[0].size(), 0);
        for (const auto &member : m) {
            for (size_t i = 0; i < sum.size(); ++i) {
                sum[i] ^= member[i];
            }
        }
        const std::vector<uint8_t> zero(sum.size(), 0);
        if (sum != zero) {
            return "parity wrong at member " + FirstDifference(sum, zero);
        }
    }
    return {};
}

} // namespace

bool Prepare(const Operation &op, MachineFixture &m, Prepared *prepared, std::string *error) {
    // The library calls name no machine, so this must come before the controller is opened. The
    // disks are filled before the array exists, as Run takes its expected bytes from them.
    m.Activate();
    for (int d = 0; d < kDisks; ++d) {
        m.Fill(d, m.LastSector(d), 1000u + static_cast<unsigned>(d));
    }
    Setup setup{op, m, prepared, error};
    if (!OpenController(&setup.handle)) {
        *error = "no controller";
        return false;
    }
    const bool ok = setup.Run();
    CloseRaidHandle(&setup.handle, 1);
    return ok;
}

std::string Verify(const Operation &, const MachineFixture &m, const Prepared &prepared) {
    DiskArrayInfo a{};
    if (!FreshArray(&a)) {
        return "the array is not listed";
    }
    // Checked first, since the comparisons below read every member disk.
    if (a.State != 1 || a.PresentMemberCount != a.MemberCount) {
        return "state " + std::to_string(a.State) + " with " +
               std::to_string(a.PresentMemberCount) + " of " + std::to_string(a.MemberCount) +
               " members";
    }
    const auto members = Members(m, a);
    const auto volume = VolumeOf(members, a, prepared.expected.size() / 512);
    if (volume != prepared.expected) {
        return "volume differs at " + FirstDifference(volume, prepared.expected);
    }
    // Still needed when the volume matches, because a stale mirror copy or wrong parity does not
    // show in it.
    return CheckRedundancy(a, members);
}

} // namespace tkraid::testing
