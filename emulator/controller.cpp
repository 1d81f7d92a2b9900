#include "controller.h"

namespace tkemu {

Controller::Controller(std::string dir, int port)
    : dir_(std::move(dir)), port_(port), watch_(dir_), lock_(dir_, port) {}

bool Controller::Refresh(std::string *error) {
    std::shared_ptr<const Machine> machine = watch_.Current(error);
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
    inventoryKept_ = false;
    return true;
}

bool Controller::Open(std::string *error) {
    state_ = MachineState::Open(dir_, error);
    if (!state_)
        return false;
    LockScope hold(lock_);
    return Refresh(error);
}

static bool ReadsMachineOnly(uint32_t code) {
    return code == kProbeController || code == kGetControllerStatus;
}

// Probe and status answer from machine.toml alone; they take the controller
// lock only when a fault is armed for them, whose count is shared.
bool Controller::Quick(uint32_t code, uint8_t *payload) {
    std::lock_guard<std::mutex> hold(lock_.ThreadMutex());
    if (!Refresh(nullptr) || config_->foreign)
        return false;
    if (code == kGetControllerStatus)
        Put32(payload, config_->status);
    return true;
}

bool Controller::MetadataUnchanged() const {
    for (size_t d = 0; d < images_.size(); ++d)
        if (images_[d] &&
            std::memcmp(images_[d]->MetadataSector(), metadata_[d].data(), kSector) != 0)
            return false;
    return true;
}

void Controller::PrepareInventory() {
    if (inventoryKept_ && MetadataUnchanged())
        return;
    Assemble(*config_, images_, &inventory_);
    StoreNewNumbers(inventory_);
    MarkMissingStale(inventory_);
}

// After a command: creation and removal change which disks make which array,
// so the next command assembles afresh; every other command keeps inventory_
// in step with the records it wrote.
void Controller::KeepInventory(uint32_t code) {
    inventoryKept_ = code != kCreateDiskArray && code != kRemoveDiskArray;
    if (!inventoryKept_)
        return;
    metadata_.resize(images_.size());
    for (size_t d = 0; d < images_.size(); ++d)
        if (images_[d])
            std::memcpy(metadata_[d].data(), images_[d]->MetadataSector(), kSector);
}

bool Controller::Dispatch(uint32_t code, uint8_t *payload) {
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

bool Controller::Execute(uint8_t *buffer) {
    uint32_t code = Get32(buffer + 16);
    uint8_t *payload = buffer + kHeaderLength;
    if (ReadsMachineOnly(code) && !FaultArmed(state_->Controller(port_), code))
        return Quick(code, payload);
    LockScope hold(lock_);
    if (!hold.Held() || !Refresh(nullptr))
        return false;
    if (config_->foreign || FaultFires(state_->Controller(port_), code))
        return false;
    if (code == kProbeController)
        return true;
    if (code == kGetControllerStatus) {
        Put32(payload, config_->status);
        return true;
    }
    PrepareInventory();
    bool ok = Dispatch(code, payload);
    KeepInventory(code);
    return ok;
}

bool Controller::WithInventory(const std::function<void(Inventory &)> &work) {
    LockScope hold(lock_);
    if (!hold.Held() || !Refresh(nullptr))
        return false;
    PrepareInventory();
    work(inventory_);
    KeepInventory(kGetDiskArrayStatus);
    return true;
}

} // namespace tkemu
