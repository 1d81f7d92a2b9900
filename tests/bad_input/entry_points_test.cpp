// Bad input at the library's entry points, in one table: indices and disk
// numbers past the 14 places, counts of 0 and 255, caller lists of 14 and 255
// records, impossible requests, garbage records and null handles. Each call
// must give its refusal value, write nothing past the room it was given, and
// change no byte on any disk.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TKRaidAPI.h"
#include "support/reliability_machine.h"
#include "support/requests.h"

using tkraid::testing::MakeRequest;

namespace tkraid::testing {
namespace {

// The filler is not zero because the inventory reads clear their room: a cleared byte and an
// unwritten byte must look different. Held in a signed char it is negative, so text checks cast
// back to uint8_t before comparing.
constexpr uint8_t kCanary = 0xA5;

// Room for 255 records, all canary bytes, of which a call may use `used`.
template <typename Record> struct Room {
    // 255 is the largest count a uint8_t can carry, so a call that fills as many records as the
    // count allows still stays inside this vector.
    std::vector<Record> records = std::vector<Record>(255);
    // Filling raw bytes also marks the padding inside a record, which lets the check below compare
    // memory without knowing the fields.
    Room() { std::memset(records.data(), kCanary, records.size() * sizeof(Record)); }
    Record *Data() { return records.data(); }
    // True when nothing from record `from` on was written.
    bool UntouchedFrom(size_t from) const {
        const auto *bytes = reinterpret_cast<const uint8_t *>(records.data());
        // `from` counts records, not bytes: 14 starts the scan at byte 14 * sizeof(Record). With 0
        // the whole room is checked, with 255 nothing is left to check and the answer is true.
        for (size_t i = from * sizeof(Record); i < records.size() * sizeof(Record); ++i) {
            if (bytes[i] != kCanary) {
                return false;
            }
        }
        return true;
    }
};

// The inventory reads zero-fill the whole room they are given.
template <typename Record> bool Zero(const std::vector<Record> &records, size_t from) {
    // The counterpart of UntouchedFrom for calls that clear what they do not fill. With 5 records
    // reported, records 5 to 254 must be zero, padding included.
    const auto *bytes = reinterpret_cast<const uint8_t *>(records.data());
    for (size_t i = from * sizeof(Record); i < records.size() * sizeof(Record); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// The state that the cases share. EntryPoints::SetUp fills it, and the cases get it by reference,
// so one that needs an altered record works on a copy. Several cases use disks[4], so the
// inventory must hold at least five records.
struct World {
    ControllerHandle handle = nullptr;
    DiskArrayInfo good{};     // RAID 1 on disks 0 and 1
    DiskArrayInfo degraded{}; // RAID 1 on disks 2 and 3, disk 3 unplugged
    std::vector<PhysicalDiskInfo> disks;
    std::vector<DiskArrayInfo> arrays;
};

// Builds a record whose bytes are 0xFF except for the four fields set below. Name therefore has no
// terminator, and the ids and flags hold values out of range. Both member counts agree, so the
// record claims that no member is missing.
DiskArrayInfo Garbage(uint8_t type, uint8_t members) {
    DiskArrayInfo a{};
    std::memset(&a, 0xFF, sizeof a);
    // The fields are set after the fill, which would otherwise overwrite them.
    a.RaidType = type;
    a.MemberCount = members;
    a.PresentMemberCount = members;
    a.SizeSectors = 1000000;
    return a;
}

// One row of the table. The name appears only in failure messages; the callable makes the call and
// judges its result, so rows with quite different signatures fit one loop.
struct Case {
    const char *name;
    std::function<bool(World &)> call; // true when the result is the refusal
};

// A text result: terminated within the buffer size the caller must give,
// and its length returned.
template <typename Text> bool Terminated(int length, const Text &text, size_t room) {
    // The search stops at `room`, so a text without a terminator gives null instead of a read past
    // the buffer. `text` must be longer than `room`, because text[room] is read below.
    const void *end = std::memchr(text.data(), '\0', room);
    // Three things must hold: a terminator within the room, a returned length equal to its
    // position, and an untouched first byte after the room. With a room of 7 the length is at most
    // 6 and text[7] must still be 0xA5.
    return end != nullptr &&
           length == static_cast<const char *>(end) - static_cast<const char *>(text.data()) &&
           static_cast<uint8_t>(text[room]) == kCanary;
}

// Builds the table that RefuseCleanlyAndChangeNoDiskByte runs from top to bottom against one World
// and one machine. A case must leave both as it found them, or later cases start from another
// state.
std::vector<Case> Cases() {
    // The cases capture this helper by value, since they run after this function has returned.
    // Each call gives a new buffer, so no text is left over from an earlier case.
    auto text = [] {
        // 64 bytes exceed the largest room used below, 41, which keeps the byte after the room
        // readable.
        std::vector<char> t(64, static_cast<char>(kCanary));
        return t;
    };
    return {
        // Array indices past the 14 places, with the inventory read inside.
        {"disk ids of array 14",
         [](World &w) {
             // Valid array indices run from 0 to 13, so 14 is the first one past the end. The
             // buffer has one byte for each of the 14 possible disks.
             uint8_t ids[14];
             return GetPhysicalDiskIDInDiskArray(w.handle, 14, nullptr, ids) == 0;
         }},
        {"disk ids of array 255",
         [](World &w) {
             uint8_t ids[14];
             return GetPhysicalDiskIDInDiskArray(w.handle, 255, nullptr, ids) == 0;
         }},
        {"size of array 14",
         [](World &w) { return GetDiskArraySizeInGbytes(w.handle, 14, nullptr) == 0.0; }},
        {"block size of array 200",
         [](World &w) { return GetDiskArrayBlockSizeInKB(w.handle, 200, nullptr) == 0; }},
        {"extra size of array 14",
         [](World &w) {
             return GetDiskArrayExtraSizeInGbytesAfterBuildRaid(w.handle, 14, nullptr) == 0.0;
         }},
        {"rebuild need of array 14",
         [](World &w) { return IsDiskArrayNeedRebuild(w.handle, 14, nullptr) == 0; }},
        {"rebuild need of array -1",
         [](World &w) { return IsDiskArrayNeedRebuild(w.handle, -1, nullptr) == 0; }},
        {"remove array 14", [](World &w) { return Removeraid(w.handle, 14, nullptr) == 0; }},
        {"remove array 255", [](World &w) { return Removeraid(w.handle, 255, nullptr) == 0; }},
        {"remove a record with a foreign id",
         [](World &w) {
             // Only the copy gets the other id; w.good is needed unchanged by later cases. The
             // index stays 0, so the refusal has to come from the record.
             DiskArrayInfo a = w.good;
             a.ArrayId = 77;
             return Removeraid(w.handle, 0, &a) == 0;
         }},
        // Disk numbers past the inventory.
        {"model of disk 14",
         [text](World &w) {
             auto t = text();
             // Terminated takes the buffer by reference, and its body runs only after the inner
             // call has returned, so it sees the text just written.
             return Terminated(GetDiskModelName(w.handle, 14, t.data(), nullptr), t, 41);
         }},
        {"status of disk 255",
         [text](World &w) {
             auto t = text();
             return Terminated(GetDiskStatus(w.handle, 255, t.data()), t, 7);
         }},
        {"capacity of disk 14",
         [text](World &w) {
             auto t = text();
             // The number only gives the call a place to write; the case judges the text alone.
             float gb = -1;
             return Terminated(GetDiskCapacityInGB(w.handle, 14, t.data(), &gb, nullptr), t, 12);
         }},
        {"device type of disk 14",
         [text](World &w) {
             auto t = text();
             return Terminated(GetDeviceType(w.handle, 14, t.data(), nullptr), t, 17);
         }},
        {"priority of disk 99",
         [text](World &w) {
             auto t = text();
             return Terminated(GetDiskPriority(w.handle, 99, t.data(), nullptr), t, 7);
         }},
        {"channel of disk 14",
         [text](World &w) {
             auto t = text();
             uint8_t channel = 0;
             return Terminated(GetDiskChannel(w.handle, 14, t.data(), &channel, nullptr), t, 4);
         }},
        // Counts of 0 and 255 for the inventory reads.
        {"disk inventory with room for 0",
         [](World &w) {
             Room<PhysicalDiskInfo> room;
             uint8_t count = 0;
             GetAllPhysicalDiskInfo(w.handle, room.Data(), &count);
             // The return value is ignored on purpose: with no room, what counts is that the count
             // stays 0 and not one byte of the 255 records changes.
             return count == 0 && room.UntouchedFrom(0);
         }},
        {"disk inventory with room for 255",
         [](World &w) {
             Room<PhysicalDiskInfo> room;
             uint8_t count = 255;
             // The count goes in as the room and comes back as the number of records. It must
             // equal what SetUp read with room for 14, so a larger room may not yield more
             // records. The rest is checked for zero, not for the canary, because this read clears
             // it.
             return GetAllPhysicalDiskInfo(w.handle, room.Data(), &count) == 1 &&
                    count == w.disks.size() && Zero(room.records, count);
         }},
        {"array inventory with room for 0",
         [](World &w) {
             Room<DiskArrayInfo> room;
             uint8_t count = 0;
             GetAllDiskArrayInfo(w.handle, room.Data(), &count);
             return count == 0 && room.UntouchedFrom(0);
         }},
        {"array inventory with room for 255",
         [](World &w) {
             Room<DiskArrayInfo> room;
             uint8_t count = 255;
             // The same rule as for disks: the number of arrays does not depend on the room
             // offered, and the records after the last array are cleared.
             return GetAllDiskArrayInfo(w.handle, room.Data(), &count) == 1 &&
                    count == w.arrays.size() && Zero(room.records, count);
         }},
        // Caller lists of 14 and 255 records.
        {"free disks from a list of 14",
         [](World &w) {
             // The list repeats one free disk 14 times. How duplicates are counted is left open;
             // the case fixes only the range of the result and the end of the writing.
             std::vector<PhysicalDiskInfo> list(14, w.disks[4]);
             Room<FreeSpaceInfo> out;
             uint8_t count = 14;
             int const n = GetAvailableNonRaidDisks(w.handle, out.Data(), list.data(), &count);
             // A list of 14 can give at most 14 results, so the bytes from record 14 onwards must
             // still be canaries.
             return n >= 0 && n <= 14 && out.UntouchedFrom(14);
         }},
        {"free disks from a list of 255",
         [](World &w) {
             std::vector<PhysicalDiskInfo> list(255, w.disks[4]);
             Room<FreeSpaceInfo> out;
             uint8_t count = 255;
             int const n = GetAvailableNonRaidDisks(w.handle, out.Data(), list.data(), &count);
             // Here the list is as long as the room, so no canary tail remains and only the range
             // of the result can be checked.
             return n >= 0 && n <= 255;
         }},
        {"free disks counted only, from a list of 0",
         [](World &w) {
             // The list pointer is valid but the count says it holds nothing, so its records must
             // not be counted.
             uint8_t count = 0;
             return GetAvailableNonRaidDisks(w.handle, nullptr, w.disks.data(), &count) == 0;
         }},
        {"available disks from a list of 255",
         [](World &w) {
             std::vector<PhysicalDiskInfo> list(255, w.disks[4]);
             Room<PhysicalDiskInfo> out;
             uint8_t count = 255;
             int const n = GetAllAvailablePhysicalDisks(w.handle, out.Data(), list.data(), &count);
             return n >= 0 && n <= 255;
         }},
        {"non-system disks with 255 arrays",
         [](World &w) {
             std::vector<DiskArrayInfo> arrays(255, w.good);
             Room<FreeSpaceInfo> out;
             // The cast loses nothing, because SetUp read the inventory with room for 14 records.
             uint8_t count = static_cast<uint8_t>(w.disks.size());
             int const n = GetAvailableNonRaidDisksAndNonOSDisks(
                 w.handle, out.Data(), w.disks.data(), &count, arrays.data(), 255);
             // The bound follows the disk list, not the 255 array records: repeating an array must
             // not add results.
             return n >= 0 && n <= 14 && out.UntouchedFrom(14);
         }},
        {"supported types from a list of 0",
         [](World &w) {
             uint8_t types[16];
             uint8_t count = 0;
             return GetSupportedRaidType(w.handle, 0, types, w.disks.data(), &count) >= 0;
         }},
        {"arrays for removal from a list of 14",
         [](World &w) {
             std::vector<DiskArrayInfo> arrays(14, w.good);
             Room<DiskArrayInfo> out;
             int const n =
                 GetAvailableDiskArraysForRemoval(w.handle, out.Data(), arrays.data(), 14);
             return n >= 0 && n <= 14 && out.UntouchedFrom(14);
         }},
        {"arrays for removal from a list of 255",
         [](World &w) {
             // These records claim 255 members, far more than the 14 places, so a walk over the
             // members that trusts the count would leave the record.
             std::vector<DiskArrayInfo> arrays(255, Garbage(1, 255));
             Room<DiskArrayInfo> out;
             int const n =
                 GetAvailableDiskArraysForRemoval(w.handle, out.Data(), arrays.data(), 255);
             return n >= 0 && n <= 255;
         }},
        {"progress over 0 and 255 records",
         [](World &) {
             std::vector<DiskArrayInfo> arrays(255, Garbage(1, 255));
             Room<DiskArrayInfo> out;
             std::vector<uint32_t> percents(255);
             // An empty list must give exactly 0, even though the pointer leads to 255 garbage
             // records.
             bool ok =
                 GetRaidRebuildingInProgress(arrays.data(), 0, out.Data(), percents.data()) == 0;
             // The four progress functions share one signature, which lets a single pointer type
             // go through them.
             for (auto *f : {&GetRaidCreateFromExistingDiskInProgress, &GetRaid5InitInProgress,
                             &GetRaidRebuildingInProgress, &GetRaidResynchingInProgress}) {
                 // The call stands on its own line, before the && below, so the remaining
                 // functions still run after one has given a bad result.
                 int const n = f(arrays.data(), 255, out.Data(), percents.data());
                 ok = ok && n >= 0 && n <= 255;
             }
             return ok;
         }},
        // Null pointers where they are allowed: lists read inside, outputs
        // only counted, optional results left out.
        {"free disks, everything null",
         [](World &w) {
             // Exactly one disk is free: of the five, disks 0 to 3 belong to the two arrays, which
             // leaves disk 4.
             return GetAvailableNonRaidDisks(w.handle, nullptr, nullptr, nullptr) == 1;
         }},
        {"available disks, everything null",
         [](World &w) {
             int const n = GetAllAvailablePhysicalDisks(w.handle, nullptr, nullptr, nullptr);
             return n >= 1 && n <= 14;
         }},
        {"non-system disks, everything null",
         [](World &w) {
             return GetAvailableNonRaidDisksAndNonOSDisks(w.handle, nullptr, nullptr, nullptr,
                                                          nullptr, 0) == 1;
         }},
        {"supported types without a disk list",
         [](World &w) {
             uint8_t types[16];
             return GetSupportedRaidType(w.handle, 0, types, nullptr, nullptr) >= 0;
         }},
        {"arrays for removal, counted only",
         [](World &w) {
             int const n = GetAvailableDiskArraysForRemoval(w.handle, nullptr, nullptr, 0);
             // SetUp creates two arrays, so no more than 2 can be offered for removal.
             return n >= 0 && n <= 2;
         }},
        {"capacity without text or number",
         [](World &w) { return GetDiskCapacityInGB(w.handle, 0, nullptr, nullptr, nullptr) == 0; }},
        {"channel without the number",
         [text](World &w) {
             auto t = text();
             return Terminated(GetDiskChannel(w.handle, 1, t.data(), nullptr, nullptr), t, 4);
         }},
        // Requests that must be refused before anything is sent.
        {"request of 15 disks",
         [](World &w) {
             // The count of 15 is larger than both the three disks named and the 14 places, so it
             // has to be refused before it is used to walk the disk list.
             RaidRequest r = MakeRequest("BAD", TKRAID_TYPE_RAID0, {0, 1, 4}, 5, 15);
             DiskArrayInfo a{};
             return CreateNewRaid(w.handle, &r, &a) == -2;
         }},
        {"request of 255 disks from a disk",
         [](World &w) {
             RaidRequest r = MakeRequest("BAD", TKRAID_TYPE_RAID0, {4, 0}, 5, 255);
             DiskArrayInfo a{};
             return CreateRaidFromExistingNonRaidDisk(w.handle, &r, 4, &a) == -2;
         }},
        {"request of -1 disks",
         [](World &w) {
             RaidRequest r = MakeRequest("BAD", TKRAID_TYPE_RAID1, {4, 0}, 5);
             // DiskCount is signed. A check against the upper limit alone would let -1 pass, and
             // converted to unsigned it would become a huge count.
             r.DiskCount = -1;
             return CreateRaidFromExistingNonRaidDiskEx(w.handle, &r, 4, nullptr) == -2;
         }},
        {"request naming disk 14",
         [](World &w) {
             RaidRequest r = MakeRequest("BAD", TKRAID_TYPE_RAID1, {4, 14}, 5);
             return CreateNewRaid(w.handle, &r, nullptr) == -2;
         }},
        {"request naming disk 256 (low byte 0)",
         [](World &w) {
             // Cut down to a byte, 256 becomes 0, a real disk that belongs to the array GOOD. The
             // number must therefore be checked at full width, before any narrowing.
             RaidRequest r = MakeRequest("BAD", TKRAID_TYPE_RAID1, {4, 256}, 5);
             return CreateNewRaid(w.handle, &r, nullptr) == -2;
         }},
        {"request naming disk 0xFFFFFFFF from a disk",
         [](World &w) {
             // The same trap at the other end: read as a signed 32-bit number this is -1, which is
             // below any upper limit.
             RaidRequest r = MakeRequest("BAD", TKRAID_TYPE_RAID1, {4, 0xFFFFFFFFu}, 5);
             return CreateRaidFromExistingNonRaidDisk(w.handle, &r, 4, nullptr) == -2;
         }},
        {"request of RAID type 9",
         [](World &w) {
             RaidRequest r = MakeRequest("BAD", 9, {4, 0}, 5);
             return CreateNewRaid(w.handle, &r, nullptr) == -2;
         }},
        {"request over a disk of another array",
         [](World &w) {
             // The request is well formed and names existing disks, but disk 0 is a member of
             // GOOD. Any negative result will do here, unlike the cases above that insist on -2.
             RaidRequest r = MakeRequest("BAD", TKRAID_TYPE_RAID1, {4, 0}, 5);
             return CreateNewRaid(w.handle, &r, nullptr) < 0;
         }},
        // Rebuilds and resyncs onto disks that cannot take them.
        {"rebuild onto disk 14",
         [](World &w) {
             DiskArrayInfo a = w.degraded;
             RaidRequest r{};
             return RebuildRaid(w.handle, &a, 14, &r) < 0;
         }},
        {"rebuild onto disk -1",
         [](World &w) { return RebuildRaidEx(w.handle, &w.degraded, -1, nullptr) < 0; }},
        {"rebuild onto a member of another array",
         [](World &w) {
             // Disk 0 exists and is present, so a range check does not stop this one. Rebuilding
             // onto it would overwrite a member of GOOD.
             DiskArrayInfo a = w.degraded;
             return RebuildRaid(w.handle, &a, 0, nullptr) < 0;
         }},
        {"resync from disk 14",
         [](World &w) { return ResynchronizeRaid(w.handle, &w.good, 14, 1, nullptr, 0) == -1; }},
        {"reboot question for array 1000",
         [](World &w) {
             // Either answer is accepted for an unknown array; the case asks only for a plain 0 or
             // 1.
             int const answer = IsRebootRequiredAfterRaidRebuilding(w.handle, 1000);
             return answer == 0 || answer == 1;
         }},
        // Records that no driver would report.
        {"size of a RAID 10 record with no members",
         [](World &w) {
             // A member count of 0 is the worst value for a size formula that divides by it. Both
             // results are dropped: the case passes once the two calls return.
             DiskArrayInfo a = Garbage(TKRAID_TYPE_RAID10, 0);
             GetDiskArraySizeInGbytes(w.handle, 0, &a);
             GetDiskArrayExtraSizeInGbytesAfterBuildRaid(w.handle, 0, &a);
             return true;
         }},
        {"rebuild space for RAID 10 and RAID 5 records of 0 and 1 members",
         [](World &w) {
             bool ok = true;
             for (uint8_t type : {uint8_t{TKRAID_TYPE_RAID10}, uint8_t{TKRAID_TYPE_RAID5}}) {
                 // These counts break the usual capacity sums. RAID 5 has one data disk fewer than
                 // members, giving -1 and 0, and RAID 10 has half as many, giving 0 for both in
                 // whole numbers.
                 for (uint8_t members : {uint8_t{0}, uint8_t{1}}) {
                     DiskArrayInfo a = Garbage(type, members);
                     // Here the call stands after &&, so once one combination fails the remaining
                     // ones are skipped.
                     ok = ok && IsDiskSpaceMatchForRebuild(w.handle, &w.disks[4], &a) >= 0;
                 }
             }
             return ok;
         }},
        {"member ids of a record claiming 255 members",
         [](World &w) {
             DiskArrayInfo a = Garbage(TKRAID_TYPE_RAID0, 255);
             // The buffer holds the 255 ids the record claims, so writing too many would stay
             // inside it and show up as a changed canary.
             std::vector<uint8_t> ids(255, kCanary);
             int const n = GetPhysicalDiskIDInDiskArray(w.handle, 0, &a, ids.data());
             // Places 0 to 13 may be written; 14 to 254 must still hold the canary, whatever the
             // record claims.
             for (size_t i = 14; i < ids.size(); ++i) {
                 if (ids[i] != kCanary) {
                     return false;
                 }
             }
             return n >= 0 && n <= 14;
         }},
        {"resync check on garbage",
         [](World &w) {
             int indexes[32], sources[32], targets[32];
             uint8_t count = 0;
             CheckRaidResyncNeeded(w.handle, indexes, sources, targets, &count, 0);
             // The arrays have 32 places while the count may not exceed 14, the number of array
             // places.
             return count <= 14;
         }},
        {"block size text of codes 0 and 255",
         [text](World &) {
             auto t = text();
             // Both codes write into the same buffer, which starts without any zero byte, so a
             // terminator found at the end was written by one of these calls.
             GetBlockSizeTypeString(0, t.data());
             GetBlockSizeTypeString(255, t.data());
             return std::memchr(t.data(), '\0', t.size()) != nullptr;
         }},
        {"product version into 0 and 1 bytes",
         [](World &) {
             char version[8];
             std::memset(version, kCanary, sizeof version);
             // With a size of 0 nothing may be written, and with a size of 1 only version[0], so
             // version[1] must survive both calls.
             GetProductVersion("/nonexistent/file.dll", version, 0, 0x040904B0);
             GetProductVersion(nullptr, version, 1, 0x040904B0);
             return static_cast<uint8_t>(version[1]) == kCanary;
         }},
        // No controller at all.
        {"disk inventory of a null handle",
         [](World &) {
             // The count starts at 14 so that the case can tell a count set to 0 from one left
             // alone.
             uint8_t count = 14;
             PhysicalDiskInfo disks[14];
             return GetAllPhysicalDiskInfo(nullptr, disks, &count) == 0 && count == 0;
         }},
        {"array inventory of a null handle",
         [](World &) {
             uint8_t count = 14;
             DiskArrayInfo arrays[14];
             return GetAllDiskArrayInfo(nullptr, arrays, &count) == 0 && count == 0;
         }},
        {"create on a null handle",
         [](World &) {
             // The request names two existing disks and a valid type, which leaves the null handle
             // as the reason for the refusal.
             RaidRequest r = MakeRequest("BAD", TKRAID_TYPE_RAID1, {4, 0}, 5);
             return CreateNewRaid(nullptr, &r, nullptr) < 0;
         }},
        {"remove on a null handle", [](World &) { return Removeraid(nullptr, 0, nullptr) == 0; }},
        // A status read that fails counts as status 0: the tool is supported.
        {"probe of a null handle", [](World &) { return IsSupportRaidTool(nullptr) == 1; }},
    };
}

// Prepares the World for the cases: two RAID 1 arrays on disks 0 to 3, disk 4 left free, and disk
// 3 unplugged. The inventory is read last, so the lists show the machine in the state the cases
// meet.
class EntryPoints : public ::testing::Test {
protected:
    void SetUp() override {
        // The machine must be active before the handle is requested, since the search for
        // controllers looks at the active machine.
        machine.Activate();
        std::string error;
        int count = 1;
        ASSERT_EQ(1, GetAllRaidDeviceHandle(&world.handle, &count, 0));
        RaidRequest good = MakeRequest("BAD", TKRAID_TYPE_RAID1, {0, 1}, 5);
        std::memcpy(good.Name, "GOOD", 4);
        RaidRequest degraded = MakeRequest("BAD", TKRAID_TYPE_RAID1, {2, 3}, 5);
        // The eight letters are copied without a terminator. The comparison over 16 characters
        // further down matches only if the byte after them is zero.
        std::memcpy(degraded.Name, "DEGRADED", 8);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs against a
        // half-built World.
        ASSERT_GE(CreateNewRaid(world.handle, &good, &world.good), 0);
        ASSERT_GE(CreateNewRaid(world.handle, &degraded, &world.degraded), 0);
        // The disk is unplugged only after the array exists, because creation needs both members,
        // and before Read, so that the lists show the loss.
        machine.SetPresent(3, false);
        Read();
        // The record filled at creation dates from when both disks were present. It is replaced by
        // the one just read, found by name so that the order of the arrays does not matter.
        for (const DiskArrayInfo &a : world.arrays) {
            if (std::strncmp(a.Name, "DEGRADED", 16) == 0) {
                world.degraded = a;
            }
        }
        // The rebuild cases depend on this record, so setup stops unless it shows the state
        // reached with disk 3 gone.
        ASSERT_EQ(3, world.degraded.State);
    }
    // TearDown runs before the fixture's members are destroyed, so the handle is closed while the
    // machine still exists.
    void TearDown() override { CloseRaidHandle(&world.handle, 1); }
    // A failed assertion here leaves only this function, not SetUp, but it still keeps the test
    // body from running.
    void Read() {
        PhysicalDiskInfo disks[14];
        DiskArrayInfo arrays[14];
        uint8_t count = 14;
        ASSERT_EQ(1, GetAllPhysicalDiskInfo(world.handle, disks, &count));
        world.disks.assign(disks, disks + count);
        // The first read replaced the count with the number of disks. Without this reset the array
        // read would be given that number as its room.
        count = 14;
        ASSERT_EQ(1, GetAllDiskArrayInfo(world.handle, arrays, &count));
        world.arrays.assign(arrays, arrays + count);
    }

    // Five disks are the fewest that allow two mirrored pairs and one free disk.
    MachineFixture machine{5, 4096};
    World world;
};

TEST_F(EntryPoints, RefuseCleanlyAndChangeNoDiskByte) {
    for (const Case &c : Cases()) {
        // A new snapshot for each case ties a change to the case that made it and keeps it from
        // being reported again for the cases that follow.
        const auto before = machine.Snapshot();
        // EXPECT, not ASSERT, so that a failing case does not hide the results of those after it.
        EXPECT_TRUE(c.call(world)) << c.name;
        const auto after = machine.Snapshot();
        for (size_t d = 0; d < before.size(); ++d) {
            // Comparing inside EXPECT_TRUE keeps the contents of whole disks out of the failure
            // message, which EXPECT_EQ would try to print.
            EXPECT_TRUE(before[d] == after[d]) << c.name << " changed disk " << d;
        }
    }
}

// A resynchronisation between disks that are not two members of the array
// is refused before the controller is told that one began.
TEST_F(EntryPoints, ResyncOntoANonMemberChangesNothing) {
    const auto before = machine.Snapshot();
    // The source, disk 0, is a member in all but the last call. The targets are a number past the
    // 14 places, then disk 4, which exists but belongs to no array, and finally disk 1 paired with
    // itself.
    EXPECT_EQ(-1, ResynchronizeRaid(world.handle, &world.good, 0, 200, nullptr, 0));
    EXPECT_EQ(-1, ResynchronizeRaid(world.handle, &world.good, 0, 4, nullptr, 0));
    EXPECT_EQ(-1, ResynchronizeRaid(world.handle, &world.good, 1, 1, nullptr, 0));
    const auto after = machine.Snapshot();
    for (size_t d = 0; d < before.size(); ++d) {
        EXPECT_TRUE(before[d] == after[d]) << "disk " << d << " changed";
    }
}

} // namespace
} // namespace tkraid::testing
