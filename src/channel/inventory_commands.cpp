// The two inventory commands: the driver's disk and array records.
#include <cstdio>
#include <cstring>

#include "channel/commands.h"

namespace tkraid {
namespace {

constexpr uint32_t kCountOffset = 28;
constexpr uint32_t kRecordsOffset = 29;

// Most records of a size that the payload can hold after its count byte.
constexpr uint32_t MaxRecordsInPayload(uint32_t recordSize) {
    return (kPayloadLength - 1) / recordSize;
}

// Sends one inventory command and copies its records when they fit both the
// caller's capacity and the payload; a reply claiming more is refused whole.
uint8_t FetchRecords(ControllerHandle handle, uint32_t controlCode, const char *line,
                     uint32_t recordSize, uint8_t *count, void *records) {
    std::unique_ptr<CommandBuffer> buffer = MakeCommandBuffer();
    if (buffer == nullptr || !IssueRaidCommand(handle, *buffer, controlCode)) {
        return 0;
    }
    std::fputs(line, stdout);
    uint8_t n = buffer->bytes[kCountOffset];
    if (count == nullptr || n > *count || n > MaxRecordsInPayload(recordSize)) {
        return 0;
    }
    if (n > 0 && records == nullptr) {
        return 0;
    }
    *count = n;
    if (n > 0) {
        std::memcpy(records, buffer->bytes + kRecordsOffset, size_t{n} * recordSize);
    }
    return 1;
}

} // namespace

uint8_t TkbApGetAllPhysicalDiskInfo(ControllerHandle handle, uint8_t *count,
                                    PhysicalDiskInfo *disks) {
    return FetchRecords(handle, kCodeGetAllPhysicalDiskInfo,
                        "TkbApGetAllPhysicalDiskInfo: IssueRaidCommand return SUCCESS\n",
                        sizeof(PhysicalDiskInfo), count, disks);
}

uint8_t TkbApGetDiskArrayStatus(ControllerHandle handle, uint8_t *count, DiskArrayInfo *arrays) {
    return FetchRecords(handle, kCodeGetDiskArrayStatus,
                        "TkbApGetDiskArrayStatus: IssueRaidCommand return SUCCESS\n",
                        sizeof(DiskArrayInfo), count, arrays);
}

} // namespace tkraid
