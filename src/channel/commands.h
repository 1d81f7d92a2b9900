// The command channel: the one request envelope, the controller enumeration and
// one wrapper per driver command. Every other part of the library reaches the
// driver through these wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "TKRaidAPI.h"

namespace tkraid {

// ---- The CommandBuffer: a 28-byte SRB_IO_CONTROL header and a 65792-byte payload ----

constexpr uint32_t kHeaderLength = 28;
constexpr uint32_t kPayloadLength = 65792;
constexpr uint32_t kCommandBufferLength = kHeaderLength + kPayloadLength; // 65820
constexpr uint32_t kIoctlScsiMiniport = 0x4D008;
constexpr uint32_t kCommandTimeout = 30000;
constexpr uint32_t kProbeTimeout = 10000;

// Control codes of the sixteen driver commands.
enum ControlCode : uint32_t {
    kCodeGetAllPhysicalDiskInfo = 0x1B0550,
    kCodeGetDiskArrayStatus = 0x1B0552,
    kCodeCreateDiskArray = 0x1B0557,
    kCodeRemoveDiskArray = 0x1B0558,
    kCodeProbeController = 0x1B0559,
    kCodeWriteMemberSectors = 0x1B055C,
    kCodeReadMemberSectors = 0x1B055D,
    kCodeCheckDiskBusChange = 0x1B055F,
    kCodeFinishArrayTask = 0x1B0560,
    kCodeGetControllerStatus = 0x1B0562,
    kCodeCopyMemberBlocks = 0x1B0563,
    kCodeSetArrayTaskState = 0x1B0564,
    kCodeGetRebootRequired = 0x1B0566,
    kCodeRebuildParityBlocks = 0x1B0567,
    kCodeMigrateParityBlocks = 0x1B0568,
    kCodeInitParityBlocks = 0x1B0569,
};

// One command's buffer, zero in all bytes when made. A released buffer is kept
// as the spare for the next one (a long loop sends thousands of commands, and
// a fresh 64 KiB allocation each time makes the C library shrink and regrow
// its heap); value-initialisation still zero-fills it whole.
struct CommandBuffer {
    uint8_t bytes[kCommandBufferLength];
    static void *operator new(std::size_t size);
    static void *operator new(std::size_t size, const std::nothrow_t &) noexcept;
    static void operator delete(void *buffer) noexcept;
};

// The requests of the block-range, task and sector commands, written from
// byte 28 of the buffer. Packed and little-endian, like every record.
#pragma pack(push, 1)
struct BlockCommandRequest {
    uint8_t ArrayId;
    uint8_t Slot;       // the slot read (copies, parity work), or the state code
    uint8_t TargetSlot; // the slot a copy writes, the source slot of state 10, the finish slot
    uint8_t Reserved31;
    uint32_t FirstSector;
    uint32_t TargetSector; // where a copy or a migration writes
    uint32_t SectorCount;
    uint8_t TaskKind;
};
struct SectorCommandRequest {
    uint8_t ArrayId;
    uint8_t Slot;
    uint8_t Reserved30[2];
    uint32_t FirstSector;
    uint32_t SectorCount; // the sectors themselves follow from byte 40
};
#pragma pack(pop)

// A fresh zero-filled buffer on the heap; null when memory is short (the
// command then counts as failed).
std::unique_ptr<CommandBuffer> MakeCommandBuffer();

// Little-endian fields of a buffer.
inline void PutU32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}
inline uint32_t GetU32(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// How a filled buffer reaches the device. The default sends it with the
// platform's DeviceControl; tests install a recording fake.
using Transport = bool (*)(ControllerHandle handle, uint8_t *buffer, uint32_t length);
void SetTransportForTesting(Transport transport); // null restores the default

// How the enumeration opens and closes port devices, and how CloseRaidHandle
// closes handles. The defaults are the platform's OpenDevice and CloseDevice;
// tests install fakes. Null restores the default.
using DeviceOpener = ControllerHandle (*)(const char *name); // null when it cannot open
using DeviceCloser = int (*)(ControllerHandle handle);
void SetDeviceServicesForTesting(DeviceOpener opener, DeviceCloser closer);

// The DeviceIoControl path that the default transport takes.
bool SendToDevice(ControllerHandle handle, uint8_t *buffer, uint32_t length);

// Fills the header (timeout 30000) and sends the buffer. True when the driver
// completed the command.
bool IssueRaidCommand(ControllerHandle handle, CommandBuffer &buffer, uint32_t controlCode);

// As IssueRaidCommand, with another Timeout field value (the enumeration probe).
bool IssueRaidCommandWithTimeout(ControllerHandle handle, CommandBuffer &buffer,
                                 uint32_t controlCode, uint32_t timeout);

// Opens the ports 0 to 31 and keeps those whose driver completes the probe.
// With `handles` null every handle found is closed and only counted.
bool EnumerateControllers(ControllerHandle *handles, int *count);

// The controller status word; 0 when the command failed.
uint32_t GetControllerStatus(ControllerHandle handle);

// Status bits the library gives meaning to.
constexpr uint32_t kStatusWindow = 0x4;
constexpr uint32_t kStatusWindowValue = 0x8;
constexpr uint32_t kStatusNoRaidOnChannels2And3 = 0x10;
constexpr uint32_t kStatusNoRaidTool = 0x10000;

// ---- The sixteen wrappers ----

uint8_t TkbApGetAllPhysicalDiskInfo(ControllerHandle handle, uint8_t *count,
                                    PhysicalDiskInfo *disks);
uint8_t TkbApGetDiskArrayStatus(ControllerHandle handle, uint8_t *count, DiskArrayInfo *arrays);
uint8_t TkbApCreateDiskArray(ControllerHandle handle, const uint8_t *definition /* 321 bytes */);
uint8_t TkbApRemoveDiskArray(ControllerHandle handle, uint8_t arrayId);
bool TkbApProbeController(ControllerHandle handle);
uint8_t TkbApWriteMemberSectors(ControllerHandle handle, uint8_t arrayId, uint8_t slot,
                                uint32_t firstSector, uint32_t sectorCount, const void *data);
uint8_t TkbApReadMemberSectors(ControllerHandle handle, uint8_t arrayId, uint8_t slot,
                               uint32_t firstSector, uint32_t sectorCount, void *data);
uint8_t TkbApCheckDiskBusChange(ControllerHandle handle, uint8_t *report);
uint8_t TkbApFinishArrayTask(ControllerHandle handle, uint8_t arrayId, uint8_t slot);
uint32_t TkbApGetControllerStatus(ControllerHandle handle);
uint8_t TkbApCopyMemberBlocks(ControllerHandle handle, uint8_t arrayId, uint8_t sourceSlot,
                              uint8_t targetSlot, uint32_t sourceStart, uint32_t targetStart,
                              uint32_t sectorCount, uint8_t taskKind);
uint8_t TkbApSetArrayTaskState(ControllerHandle handle, uint8_t arrayId, uint8_t slot,
                               uint8_t code);
uint8_t TkbApGetRebootRequired(ControllerHandle handle, uint8_t arrayId, uint8_t *required);
uint8_t TkbApRebuildParityBlocks(ControllerHandle handle, uint8_t arrayId, uint8_t slot,
                                 uint32_t firstSector, uint32_t sectorCount, uint8_t taskKind);
uint8_t TkbApMigrateParityBlocks(ControllerHandle handle, uint8_t arrayId, uint8_t sourceSlot,
                                 uint32_t sourceStart, uint32_t targetStart, uint32_t sectorCount);
uint8_t TkbApInitParityBlocks(ControllerHandle handle, uint8_t arrayId, uint32_t firstSector,
                              uint32_t sectorCount);

} // namespace tkraid
