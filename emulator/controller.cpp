#include "controller.h"

namespace tkemu {

Controller::Controller(std::string dir, int port)
    : dir_(std::move(dir)), port_(port), lock_(dir_, port) {}

bool Controller::Refresh(std::string *error) {
    std::shared_ptr<const Machine> machine = LoadMachine(dir_, error);
    if (!machine)
        return false;
    if (machine == machine_)
        return true;
    const ControllerConfig *config = machine->Find(port_);
    if (!config) {
        if (error)
            *error = "the machine has no controller on port " + std::to_string(port_);
        return false;
    }
    std::vector<std::unique_ptr<DiskImage>> images;
    for (const DiskConfig &disk : config->disks) {
        std::unique_ptr<DiskImage> image;
        if (disk.present) {
            image = DiskImage::Open(disk, error);
            if (!image)
                return false;
        }
        images.push_back(std::move(image));
    }
    machine_ = machine;
    config_ = config;
    images_ = std::move(images);
    return true;
}

bool Controller::Open(std::string *error) {
    state_ = MachineState::Open(dir_, error);
    if (!state_)
        return false;
    LockScope hold(lock_);
    return Refresh(error);
}

static bool NeedsDisks(uint32_t code) {
    return code != kProbeController && code != kGetControllerStatus;
}

bool Controller::Execute(uint8_t *buffer) {
    LockScope hold(lock_);
    if (!hold.Held() || !Refresh(nullptr))
        return false;
    uint32_t code = Get32(buffer + 16);
    if (config_->foreign || FaultFires(state_->Controller(port_), code))
        return false;
    uint8_t *payload = buffer + kHeaderLength;
    if (code == kProbeController)
        return true;
    if (code == kGetControllerStatus) {
        Put32(payload, config_->status);
        return true;
    }
    if (!NeedsDisks(code))
        return false;
    Assemble(*config_, images_, &inventory_);
    MarkMissingStale(inventory_);
    Command command{*machine_, *config_, inventory_, state_->Controller(port_), payload};
    switch (code) {
    case kCreateDiskArray:
        return CreateArray(command);
    case kRemoveDiskArray:
        return RemoveArray(command);
    case kCopyMemberBlocks:
    case kRebuildParityBlocks:
    case kMigrateParityBlocks:
    case kInitParityBlocks:
    case kSetArrayTaskState:
    case kFinishArrayTask:
        return HandleTaskCommand(code, command);
    default:
        return HandleInventoryCommand(code, command);
    }
}

} // namespace tkemu
