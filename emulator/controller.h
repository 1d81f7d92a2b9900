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
#include <string_view>
#include <vector>

namespace tkemu {

constexpr uint32_t kBufferLength = 65820;
constexpr uint32_t kHeaderLength = 28;
constexpr uint32_t kPayloadLength = 65792;
constexpr uint32_t kMiniportIoctl = 0x4D008;

// The driver commands, in one list: name, control code, whether the command
// reads machine.toml alone (no disk), whether the assembled inventory stays
// true after it (creation and removal change which disks make which array),
// and whether it only lists or reads (it waits briefly for a busy controller). The list makes the
// codes below, the handlers' names and the table that the controller and tkraid-lab look commands
// up in. A new command is a new line here and its Handle<Name> function.
#define TKEMU_COMMANDS(X)                                                                          \
    X(GetAllPhysicalDiskInfo, 0x1B0550, false, true, true)                                         \
    X(GetDiskArrayStatus, 0x1B0552, false, true, true)                                             \
    X(CreateDiskArray, 0x1B0557, false, false, false)                                              \
    X(RemoveDiskArray, 0x1B0558, false, false, false)                                              \
    X(ProbeController, 0x1B0559, true, true, true)                                                 \
    X(WriteMemberSectors, 0x1B055C, false, true, false)                                            \
    X(ReadMemberSectors, 0x1B055D, false, true, true)                                              \
    X(CheckDiskBusChange, 0x1B055F, false, true, true)                                             \
    X(FinishArrayTask, 0x1B0560, false, true, false)                                               \
    X(GetControllerStatus, 0x1B0562, true, true, true)                                             \
    X(CopyMemberBlocks, 0x1B0563, false, true, false)                                              \
    X(SetArrayTaskState, 0x1B0564, false, true, false)                                             \
    X(GetRebootRequired, 0x1B0566, false, true, true)                                              \
    X(RebuildParityBlocks, 0x1B0567, false, true, false)                                           \
    X(MigrateParityBlocks, 0x1B0568, false, true, false)                                           \
    X(InitParityBlocks, 0x1B0569, false, true, false)

enum CommandCode : uint32_t {
#define TKEMU_COMMAND_CODE(name, code, machineOnly, keepsInventory, listing) k##name = code,
    TKEMU_COMMANDS(TKEMU_COMMAND_CODE)
#undef TKEMU_COMMAND_CODE
};

inline uint32_t Get32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The requests of the block-range and task commands, of the sector commands
// and of the creation command, as they lie from byte 28 of the buffer (offsets below count from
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
// The array definition of the creation command, from byte 28. Sizes are split
// into two 16-bit halves, each in a 32-bit field.
struct DefinitionRequest {
    uint8_t raidType;
    char name[16];
    uint32_t memberStartHigh[kMaxMembers]; // must be 0: members start at sector 0
    uint32_t memberSizeHigh[kMaxMembers];
    uint32_t memberSizeLow[kMaxMembers];
    uint32_t diskTagsByDisk[kMaxMembers]; // whole tags, indexed by disk
    uint32_t memberTags[kMaxMembers];     // by slot, low four bits cleared
    uint16_t mode;
    uint8_t blockSizeCode;
    uint32_t referenceSlot;
    uint8_t fromDisk;
    uint8_t reserved305[16];
};
#pragma pack(pop)
static_assert(sizeof(BlockRequest) == 17 && offsetof(BlockRequest, slot) == 1 &&
              offsetof(BlockRequest, targetSlot) == 2 && offsetof(BlockRequest, firstSector) == 4 &&
              offsetof(BlockRequest, targetSector) == 8 &&
              offsetof(BlockRequest, sectorCount) == 12 && offsetof(BlockRequest, taskKind) == 16);
static_assert(sizeof(SectorRequest) == 12 && offsetof(SectorRequest, slot) == 1 &&
              offsetof(SectorRequest, firstSector) == 4 &&
              offsetof(SectorRequest, sectorCount) == 8);
static_assert(sizeof(DefinitionRequest) == 321 && offsetof(DefinitionRequest, name) == 1 &&
              offsetof(DefinitionRequest, memberStartHigh) == 17 &&
              offsetof(DefinitionRequest, memberSizeHigh) == 73 &&
              offsetof(DefinitionRequest, memberSizeLow) == 129 &&
              offsetof(DefinitionRequest, diskTagsByDisk) == 185 &&
              offsetof(DefinitionRequest, memberTags) == 241 &&
              offsetof(DefinitionRequest, mode) == 297 &&
              offsetof(DefinitionRequest, blockSizeCode) == 299 &&
              offsetof(DefinitionRequest, referenceSlot) == 300 &&
              offsetof(DefinitionRequest, fromDisk) == 304 &&
              offsetof(DefinitionRequest, reserved305) == 305);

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

// One handler per command, in commands_*.cpp: false when the command is
// refused or fails.
#define TKEMU_COMMAND_HANDLER(name, code, machineOnly, keepsInventory, listing)                    \
    bool Handle##name(Command &command);
TKEMU_COMMANDS(TKEMU_COMMAND_HANDLER)
#undef TKEMU_COMMAND_HANDLER

struct CommandInfo {
    uint32_t code;
    const char *name; // the command's name without the "TkbAp" prefix
    bool (*handler)(Command &command);
    bool readsMachineOnly;
    bool keepsInventory;
    bool listing;
};

// The command with this control code or name; null when there is none.
const CommandInfo *FindCommand(uint32_t code);
const CommandInfo *FindCommand(std::string_view name);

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
    // is kept in step. Waits at most `wait` for the lock (0: takes it only if
    // free, and says nothing when it is not). False when the lock was not had
    // or the machine cannot be read.
    bool WithInventory(const std::function<void(Inventory &)> &work,
                       std::chrono::milliseconds wait = kWorkLockWait);

private:
    bool Refresh(std::string *error);
    bool Quick(const CommandInfo &command, uint8_t *payload);
    bool Dispatch(const CommandInfo &command, uint8_t *payload);
    void PrepareInventory();
    void KeepInventory(bool keep);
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
