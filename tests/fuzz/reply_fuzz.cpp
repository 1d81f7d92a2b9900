// Fuzz target: driver replies. Every command the library sends is answered
// from the input: a byte that says whether the command succeeds, then up to
// 4 KiB laid over the payload. The exports that read the inventory, answer
// questions about it and look up arrays must cope with whatever comes back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TKRaidAPI.h"
#include "channel/commands.h"

namespace {

// The input is consumed as a stream of driver replies: Reply, installed as the transport, advances
// this pointer and the remaining length with every command it answers. The entry function resets
// both for each input, then runs Queries and Lookups on the same stream, so Lookups sees only what
// Queries left. Once the stream is empty, commands simply fail.
const uint8_t *gData = nullptr;
size_t gLeft = 0;

bool Reply(ControllerHandle, uint8_t *buffer, uint32_t length) {
    if (gLeft == 0 || length < tkraid::kCommandBufferLength) {
        return false;
    }
    const bool ok = (*gData & 1) != 0;
    ++gData;
    --gLeft;
    // Each reply takes one status byte and at most 4096 payload bytes. An input of 5000 bytes
    // gives a first reply of 1 + 4096 and a second of 1 + 902; the third command fails.
    const size_t n = gLeft < 4096 ? gLeft : 4096;
    // The copy happens whether or not the command succeeds, so callers also meet a changed buffer
    // after a failure. Payload bytes past n keep what the caller sent.
    std::memcpy(buffer + 28, gData, n);
    gData += n;
    gLeft -= n;
    return ok;
}

void Queries(ControllerHandle h) {
    PhysicalDiskInfo disks[TKRAID_MAX_RECORDS];
    DiskArrayInfo arrays[TKRAID_MAX_RECORDS];
    uint8_t diskCount = TKRAID_MAX_RECORDS, arrayCount = TKRAID_MAX_RECORDS;
    GetAllPhysicalDiskInfo(h, disks, &diskCount);
    GetAllDiskArrayInfo(h, arrays, &arrayCount);
    FreeSpaceInfo free[TKRAID_MAX_RECORDS];
    GetAvailableNonRaidDisks(h, free, nullptr, nullptr);
    GetAllAvailablePhysicalDisks(h, disks, nullptr, nullptr);
    GetAvailableNonRaidDisksAndNonOSDisks(h, free, nullptr, nullptr, nullptr, 0);
    uint8_t types[16];
    GetSupportedRaidType(h, 0, types, nullptr, nullptr);
    DiskArrayInfo removable[TKRAID_MAX_RECORDS];
    GetAvailableDiskArraysForRemoval(h, removable, nullptr, 0);
    int indexes[64], sources[64], targets[64];
    uint8_t count = 0;
    CheckRaidResyncNeeded(h, indexes, sources, targets, &count, 0);
    CheckRaidResyncNeeded(h, indexes, sources, targets, &count, 1);
    char text[64];
    float gigabytes = 0;
    uint8_t channel = 0, ids[TKRAID_MAX_RECORDS];
    // These indexes are used whether or not the replies described that many disks or arrays.
    for (uint8_t i = 0; i < 3; ++i) {
        GetPhysicalDiskIDInDiskArray(h, i, nullptr, ids);
        GetDiskArraySizeInGbytes(h, i, nullptr);
        GetDiskArrayBlockSizeInKB(h, i, nullptr);
        GetDiskArrayExtraSizeInGbytesAfterBuildRaid(h, i, nullptr);
        IsDiskArrayNeedRebuild(h, i, nullptr);
        GetDiskModelName(h, i, text, nullptr);
        GetDiskCapacityInGB(h, i, text, &gigabytes, nullptr);
        GetDeviceType(h, i, text, nullptr);
        GetDiskPriority(h, i, text, nullptr);
        GetDiskChannel(h, i, text, &channel, nullptr);
    }
    uint32_t value = 0;
    GetWindowStatus(h, &value);
    IsSupportRaidTool(h);
    CheckDiskBusChange(h, &channel);
    IsRebootRequiredAfterRaidRebuilding(h, 0);
}

void Lookups(ControllerHandle h) {
    RaidRequest r{};
    std::memcpy(r.Name, "FUZZ", 4);
    r.RaidType = TKRAID_TYPE_RAID1;
    r.BlockSizeCode = 5;
    // DiskIds[0] is already 0 from the zeroed request, so the mirror uses disks 0 and 1; the RAID
    // 10 request below extends it to disks 0 to 3.
    r.DiskIds[1] = 1;
    r.DiskCount = 2;
    DiskArrayInfo a{};
    GetSpecificDiskArrayIDbyName(h, &r, &a);
    CreateNewRaid(h, &r, &a);
    r.RaidType = TKRAID_TYPE_RAID10;
    r.DiskIds[2] = 2;
    r.DiskIds[3] = 3;
    r.DiskCount = 4;
    CreateRaidFromExistingNonRaidDisk(h, &r, 0, &a);
    DiskArrayInfo arrays[TKRAID_MAX_RECORDS];
    uint8_t n = TKRAID_MAX_RECORDS;
    // Without this check arrays[0] could be read although no record was filled in.
    if (GetAllDiskArrayInfo(h, arrays, &n) == 1 && n > 0) {
        IsOSInstalledDisk(h, &arrays[0]);
        uint32_t percents[TKRAID_MAX_RECORDS];
        DiskArrayInfo out[TKRAID_MAX_RECORDS];
        // The progress calls take records instead of a handle, so what they work on was built from
        // fuzzed replies.
        GetRaidRebuildingInProgress(arrays, n, out, percents);
        GetRaidCreateFromExistingDiskInProgress(arrays, n, out, percents);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A static initialiser runs once per process, before the first library call. Standard output
    // is discarded because the library prints its own messages there.
    static const bool once = [] {
        setenv("TKRAID_MACHINE", "/nonexistent/tkraid-reply-fuzz", 1);
        tkraid::SetTransportForTesting(&Reply);
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)once;
    gData = data;
    gLeft = size;
    // The handle is an arbitrary non-null value; Reply ignores it.
    auto *const handle = reinterpret_cast<ControllerHandle>(uintptr_t{0x10});
    Queries(handle);
    Lookups(handle);
    return 0;
}
