// The driver commands that define, remove and work on arrays, move member
// sectors, and read the controller's status and reports.
#include <cstring>

#include "channel/commands.h"
#include "inventory/records.h"

namespace tkraid {
namespace {

// Turns calls on arrays and member disks into driver commands, with one CommandBuffer per call. A
// wrapper takes a zeroed buffer, writes its request, if it has one, from byte 28 behind the
// header, and passes it to IssueRaidCommand, which fills the header and sends it. Replies come
// back in the same buffer, so they are read before the buffer is released at the end of the call.
// Block-range and task commands share SendBlockCommand, sector transfers share PutSectorRequest,
// and commands with at most an array id share SendSimple. No state is kept here between calls, and
// a failed allocation is reported just like a failed command.
constexpr uint32_t kDefinitionLength = 321;
// The 28-byte header plus the 12-byte packed SectorCommandRequest. The buffer then has 65820 - 40
// = 65780 bytes left for sectors, and the division below drops any partial one.
constexpr uint32_t kDataOffset = 40;
// The read and write commands carry their sectors inside the buffer.
constexpr uint32_t kMaxDataSectors = (kCommandBufferLength - kDataOffset) / kSectorSize;

// Sends the 17 packed request bytes at offsets 28 to 44. Fields a caller leaves alone must already
// be zero, so callers start from BlockCommandRequest{}.
uint8_t SendBlockCommand(ControllerHandle handle, uint32_t controlCode,
                         const BlockCommandRequest &request) {
    std::unique_ptr<CommandBuffer> buffer = MakeCommandBuffer();
    if (buffer == nullptr) {
        return 0;
    }
    std::memcpy(buffer->bytes + kHeaderLength, &request, sizeof request);
    return IssueRaidCommand(handle, *buffer, controlCode) ? 1 : 0;
}

// Fills the request of a sector read or write; the sectors go from byte 40.
uint8_t *PutSectorRequest(CommandBuffer &buffer, uint8_t arrayId, uint8_t slot,
                          uint32_t firstSector, uint32_t sectorCount) {
    // Zeroing also clears Reserved30, which is copied into the buffer with the rest.
    SectorCommandRequest request{};
    request.ArrayId = arrayId;
    request.Slot = slot;
    request.FirstSector = firstSector;
    request.SectorCount = sectorCount;
    std::memcpy(buffer.bytes + kHeaderLength, &request, sizeof request);
    // Points into the caller's buffer, so it is valid only as long as that buffer. The sector
    // count is not checked here; callers bound it by kMaxDataSectors first.
    return buffer.bytes + kDataOffset;
}

// A command whose only request byte is the array (or none); the buffer is
// returned for the caller to read the reply, null when the command failed.
std::unique_ptr<CommandBuffer> SendSimple(ControllerHandle handle, uint32_t controlCode,
                                          uint8_t arrayId) {
    std::unique_ptr<CommandBuffer> buffer = MakeCommandBuffer();
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->bytes[28] = arrayId;
    if (!IssueRaidCommand(handle, *buffer, controlCode)) {
        return nullptr;
    }
    return buffer;
}

} // namespace

// The definition is copied unexamined, so it must have 321 readable bytes. They fill offsets 28 to
// 348.
uint8_t TkbApCreateDiskArray(ControllerHandle handle, const uint8_t *definition) {
    std::unique_ptr<CommandBuffer> buffer = MakeCommandBuffer();
    if (buffer == nullptr || definition == nullptr) {
        return 0;
    }
    std::memcpy(buffer->bytes + 28, definition, kDefinitionLength);
    return IssueRaidCommand(handle, *buffer, kCodeCreateDiskArray) ? 1 : 0;
}

uint8_t TkbApRemoveDiskArray(ControllerHandle handle, uint8_t arrayId) {
    return SendSimple(handle, kCodeRemoveDiskArray, arrayId) != nullptr ? 1 : 0;
}

// Sends an empty payload; completion of the command is the whole answer.
bool TkbApProbeController(ControllerHandle handle) {
    std::unique_ptr<CommandBuffer> buffer = MakeCommandBuffer();
    return buffer != nullptr && IssueRaidCommand(handle, *buffer, kCodeProbeController);
}

// A count above kMaxDataSectors is refused, not split, so longer ranges need several calls. With a
// count of 0, data may be null and the command is still sent.
uint8_t TkbApWriteMemberSectors(ControllerHandle handle, uint8_t arrayId, uint8_t slot,
                                uint32_t firstSector, uint32_t sectorCount, const void *data) {
    // Must come before the copy, as it is what keeps the sectors inside the buffer.
    if (sectorCount > kMaxDataSectors || (sectorCount > 0 && data == nullptr)) {
        return 0;
    }
    std::unique_ptr<CommandBuffer> buffer = MakeCommandBuffer();
    if (buffer == nullptr) {
        return 0;
    }
    uint8_t *const sectors = PutSectorRequest(*buffer, arrayId, slot, firstSector, sectorCount);
    if (sectorCount > 0) {
        std::memcpy(sectors, data, size_t{sectorCount} * kSectorSize);
    }
    return IssueRaidCommand(handle, *buffer, kCodeWriteMemberSectors) ? 1 : 0;
}

// Same limits as the write. The caller's data is touched only after the command succeeds, so a
// failed read leaves it as it was.
uint8_t TkbApReadMemberSectors(ControllerHandle handle, uint8_t arrayId, uint8_t slot,
                               uint32_t firstSector, uint32_t sectorCount, void *data) {
    if (sectorCount > kMaxDataSectors || (sectorCount > 0 && data == nullptr)) {
        return 0;
    }
    std::unique_ptr<CommandBuffer> buffer = MakeCommandBuffer();
    if (buffer == nullptr) {
        return 0;
    }
    const size_t length = size_t{sectorCount} * kSectorSize;
    uint8_t *const sectors = PutSectorRequest(*buffer, arrayId, slot, firstSector, sectorCount);
    // If the driver completes the command without filling the area, the caller gets 0xA5 bytes
    // instead of zeros that could pass for real data.
    std::memset(sectors, 0xA5, length);
    if (!IssueRaidCommand(handle, *buffer, kCodeReadMemberSectors)) {
        return 0;
    }
    // Skips the copy for a count of 0, where data may be null.
    if (length > 0) {
        std::memcpy(data, sectors, length);
    }
    return 1;
}

// The report may be null. Otherwise it is always written, with 0 on failure, so the return value
// is needed to tell a failure from a reported 0.
uint8_t TkbApCheckDiskBusChange(ControllerHandle handle, uint8_t *report) {
    std::unique_ptr<CommandBuffer> buffer = SendSimple(handle, kCodeCheckDiskBusChange, 0);
    if (report != nullptr) {
        *report = buffer != nullptr ? buffer->bytes[28] : 0;
    }
    return buffer != nullptr ? 1 : 0;
}

// The slot travels in TargetSlot; Slot stays 0.
uint8_t TkbApFinishArrayTask(ControllerHandle handle, uint8_t arrayId, uint8_t slot) {
    BlockCommandRequest r{};
    r.ArrayId = arrayId;
    r.TargetSlot = slot;
    return SendBlockCommand(handle, kCodeFinishArrayTask, r);
}

// A result of 0 can mean a failed command as well as a status with no bits set.
uint32_t TkbApGetControllerStatus(ControllerHandle handle) {
    std::unique_ptr<CommandBuffer> buffer = MakeCommandBuffer();
    if (buffer == nullptr) {
        return 0;
    }
    // Read whether or not the command succeeded: a failed one leaves zeros.
    IssueRaidCommand(handle, *buffer, kCodeGetControllerStatus);
    return GetU32(buffer->bytes + 28);
}

// The two starts are separate, so a block can land at another sector of the target member. Ranges
// are passed on unchecked.
uint8_t TkbApCopyMemberBlocks(ControllerHandle handle, uint8_t arrayId, uint8_t sourceSlot,
                              uint8_t targetSlot, uint32_t sourceStart, uint32_t targetStart,
                              uint32_t sectorCount, uint8_t taskKind) {
    BlockCommandRequest r{};
    r.ArrayId = arrayId;
    r.Slot = sourceSlot;
    r.TargetSlot = targetSlot;
    r.FirstSector = sourceStart;
    r.TargetSector = targetStart;
    r.SectorCount = sectorCount;
    r.TaskKind = taskKind;
    return SendBlockCommand(handle, kCodeCopyMemberBlocks, r);
}

uint8_t TkbApSetArrayTaskState(ControllerHandle handle, uint8_t arrayId, uint8_t slot,
                               uint8_t code) {
    // Slot carries the state code here, not a member slot. Code 0 goes out as 7, while a passed 7
    // falls to the default and goes out as 0.
    BlockCommandRequest r{};
    r.ArrayId = arrayId;
    switch (code) {
    case 0:
        r.Slot = 7; // callers pass 0 for "copying finished"
        break;
    case 8:
    case 9:
    case 11:
        r.Slot = code;
        break;
    // The one state that also names a member: the slot argument is ignored for the other codes.
    case 10:
        r.Slot = code;
        r.TargetSlot = slot;
        break;
    default:
        break; // unknown codes go out as state 0
    }
    return SendBlockCommand(handle, kCodeSetArrayTaskState, r);
}

// The reply is at byte 29, just after the array id. Unlike TkbApCheckDiskBusChange, a failure
// leaves the output untouched, so callers must check the return value first.
uint8_t TkbApGetRebootRequired(ControllerHandle handle, uint8_t arrayId, uint8_t *required) {
    std::unique_ptr<CommandBuffer> buffer = SendSimple(handle, kCodeGetRebootRequired, arrayId);
    if (buffer == nullptr) {
        return 0;
    }
    if (required != nullptr) {
        *required = buffer->bytes[29];
    }
    return 1;
}

// Works in place on one range: TargetSlot and TargetSector stay 0.
uint8_t TkbApRebuildParityBlocks(ControllerHandle handle, uint8_t arrayId, uint8_t slot,
                                 uint32_t firstSector, uint32_t sectorCount, uint8_t taskKind) {
    BlockCommandRequest r{};
    r.ArrayId = arrayId;
    r.Slot = slot;
    r.FirstSector = firstSector;
    r.SectorCount = sectorCount;
    r.TaskKind = taskKind;
    return SendBlockCommand(handle, kCodeRebuildParityBlocks, r);
}

// Takes separate source and target starts but no target slot, so TargetSlot goes out as 0. The
// task kind is fixed.
uint8_t TkbApMigrateParityBlocks(ControllerHandle handle, uint8_t arrayId, uint8_t sourceSlot,
                                 uint32_t sourceStart, uint32_t targetStart, uint32_t sectorCount) {
    BlockCommandRequest r{};
    r.ArrayId = arrayId;
    r.Slot = sourceSlot;
    r.FirstSector = sourceStart;
    r.TargetSector = targetStart;
    r.SectorCount = sectorCount;
    r.TaskKind = TKRAID_TASK_CREATE_FROM_DISK;
    return SendBlockCommand(handle, kCodeMigrateParityBlocks, r);
}

// Names no member: both slot fields stay 0, and just the array and the range are sent.
uint8_t TkbApInitParityBlocks(ControllerHandle handle, uint8_t arrayId, uint32_t firstSector,
                              uint32_t sectorCount) {
    BlockCommandRequest r{};
    r.ArrayId = arrayId;
    r.FirstSector = firstSector;
    r.SectorCount = sectorCount;
    r.TaskKind = TKRAID_TASK_RAID5_INIT;
    return SendBlockCommand(handle, kCodeInitParityBlocks, r);
}

} // namespace tkraid
