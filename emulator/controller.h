// The emulated controller of one port: the sixteen driver commands, answered
// on the machine's disk images.
#pragma once

#include "inventory.h"
#include "machine.h"
#include "state.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tkemu {

constexpr uint32_t kBufferLength = 65820;
constexpr uint32_t kHeaderLength = 28;
constexpr uint32_t kPayloadLength = 65792;
constexpr uint32_t kMiniportIoctl = 0x4D008;

enum CommandCode : uint32_t {
    kGetAllPhysicalDiskInfo = 0x1B0550,
    kGetDiskArrayStatus = 0x1B0552,
    kCreateDiskArray = 0x1B0557,
    kRemoveDiskArray = 0x1B0558,
    kProbeController = 0x1B0559,
    kWriteMemberSectors = 0x1B055C,
    kReadMemberSectors = 0x1B055D,
    kCheckDiskBusChange = 0x1B055F,
    kFinishArrayTask = 0x1B0560,
    kGetControllerStatus = 0x1B0562,
    kCopyMemberBlocks = 0x1B0563,
    kSetArrayTaskState = 0x1B0564,
    kGetRebootRequired = 0x1B0566,
    kRebuildParityBlocks = 0x1B0567,
    kMigrateParityBlocks = 0x1B0568,
    kInitParityBlocks = 0x1B0569,
};

inline uint32_t Get32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The requests of the block-range and task commands and of the sector
// commands, as they lie from byte 28 of the buffer (offsets below count from
// there). Packed and little-endian.
#pragma pack(push, 1)
struct BlockRequest {
    uint8_t arrayId;
    uint8_t slot;       // the slot read, or the state code of the set-state command
    uint8_t targetSlot; // the slot a copy writes; the source slot of state 10
    uint8_t reserved3;
    uint32_t firstSector;
    uint32_t targetSector;
    uint32_t sectorCount;
    uint8_t taskKind;
};
struct SectorRequest {
    uint8_t arrayId;
    uint8_t slot;
    uint8_t reserved2[2];
    uint32_t firstSector;
    uint32_t sectorCount;
    // the sectors follow
};
#pragma pack(pop)
static_assert(sizeof(BlockRequest) == 17 && offsetof(BlockRequest, slot) == 1 &&
              offsetof(BlockRequest, targetSlot) == 2 && offsetof(BlockRequest, firstSector) == 4 &&
              offsetof(BlockRequest, targetSector) == 8 &&
              offsetof(BlockRequest, sectorCount) == 12 && offsetof(BlockRequest, taskKind) == 16);
static_assert(sizeof(SectorRequest) == 12 && offsetof(SectorRequest, slot) == 1 &&
              offsetof(SectorRequest, firstSector) == 4 &&
              offsetof(SectorRequest, sectorCount) == 8);

// Requests are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little);

template <typename Request> Request ReadRequest(const uint8_t *payload) {
    Request request;
    std::memcpy(&request, payload, sizeof request);
    return request;
}

// What a command handler works on: the payload (65792 bytes from byte 28)
// and the controller's disks as their metadata stands now.
struct Command {
    const Machine &machine;
    const ControllerConfig &config;
    Inventory &inventory;
    ControllerState &state;
    uint8_t *payload;
};

bool HandleInventoryCommand(uint32_t code, Command &command);
bool CreateArray(Command &command);
bool RemoveArray(Command &command);
bool HandleTaskCommand(uint32_t code, Command &command);

// Sector 0 of the array's volume holds the signature of the machine's system
// disk (the registry's \DosDevices\C: value, for the Windows drive).
bool HoldsSystemDisk(const Machine &machine, Inventory &inventory, const Array &array);

class Controller {
public:
    Controller(std::string dir, int port);
    // Loads the machine and opens the disk images; false with a reason.
    bool Open(std::string *error);
    // One command, header already checked; serialised with every process.
    bool Execute(uint8_t *buffer);
    // Runs `work` on the controller's disks and arrays as they stand, under
    // the controller lock as a command would; what it writes to the records
    // is kept in step. False when the machine cannot be read.
    bool WithInventory(const std::function<void(Inventory &)> &work);

private:
    bool Refresh(std::string *error);
    bool Quick(uint32_t code, uint8_t *payload);
    bool Dispatch(uint32_t code, uint8_t *payload);
    void PrepareInventory();
    void KeepInventory(uint32_t code);
    bool MetadataUnchanged() const;
    bool ImagesLost(std::string *why);
    std::string dir_;
    int port_;
    MachineWatch watch_;
    std::shared_ptr<const Machine> machine_;
    const ControllerConfig *config_ = nullptr;
    std::vector<std::unique_ptr<DiskImage>> images_;
    std::shared_ptr<MachineState> state_;
    ControllerLock lock_;
    Inventory inventory_;
    // The metadata sectors as the last command left them; while they and the
    // machine stay the same, inventory_ is what assembling them would give.
    bool inventoryKept_ = false;
    std::vector<std::array<uint8_t, kSector>> metadata_;
};

} // namespace tkemu
