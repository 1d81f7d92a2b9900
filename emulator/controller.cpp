#include "controller.h"

#include "image.h"
#include "mapping_guard.h"

#include <cstdio>

namespace tkemu {

// The library sees only a failed command: the reason goes to standard error
// as one line, for the person running the program.
static void Report(const std::string &why) {
    std::fprintf(stderr, "emulated controller: %s\n", why.c_str());
    std::fflush(stderr);
}

Controller::Controller(std::string dir, int port)
    : dir_(std::move(dir)), port_(port), watch_(dir_), lock_(dir_, port) {}

bool Controller::Refresh(std::string *error) {
    std::shared_ptr<const Machine> machine = watch_.Current(error);
    if (!machine) {
        return false;
    }
    if (machine == machine_) {
        return true;
    }
    const ControllerConfig *config = machine->Find(port_);
    if (!config) {
        if (error) {
            *error = "the machine has no controller on port " + std::to_string(port_);
        }
        return false;
    }
    std::vector<std::unique_ptr<DiskImage>> images;
    for (const DiskConfig &disk : config->disks) {
        std::unique_ptr<DiskImage> image;
        if (disk.present) {
            image = DiskImage::Open(disk, error);
            if (!image) {
                return false;
            }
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
    // Enumeration tries every port: one the machine lacks fails here, before
    // the state file is opened.
    std::shared_ptr<const Machine> machine = watch_.Current(error);
    if (!machine) {
        return false;
    }
    if (!machine->Find(port_)) {
        if (error) {
            *error = "the machine has no controller on port " + std::to_string(port_);
        }
        return false;
    }
    std::string why;
    state_ = MachineState::Open(dir_, &why);
    // Opening reads machine.toml and opens the images, which needs no
    // controller lock: a controller held by another process opens at once,
    // and its commands wait for it.
    if (state_) {
        std::lock_guard<std::timed_mutex> hold(lock_.ThreadMutex());
        return Refresh(error);
    }
    Report(why);
    if (error) {
        *error = why;
    }
    return false;
}

// Probe and status answer from machine.toml alone; they take the controller
// lock only when a fault is armed for them, whose count is shared.
bool Controller::Quick(const CommandInfo &command, uint8_t *payload) {
    std::lock_guard<std::timed_mutex> hold(lock_.ThreadMutex());
    if (!Refresh(nullptr) || config_->foreign) {
        return false;
    }
    return Dispatch(command, payload);
}

bool Controller::MetadataUnchanged() const {
    for (size_t d = 0; d < images_.size(); ++d) {
        if (images_[d] &&
            std::memcmp(images_[d]->MetadataSector(), metadata_[d].data(), kSector) != 0) {
            return false;
        }
    }
    return true;
}

void Controller::PrepareInventory() {
    if (inventoryKept_ && MetadataUnchanged()) {
        return;
    }
    Assemble(*config_, images_, &inventory_);
    StoreNewNumbers(inventory_);
    MarkMissingStale(inventory_);
    SettleInterruptedWrites(inventory_);
}

// After a command: creation and removal change which disks make which array,
// so the next command assembles afresh; every other command keeps inventory_
// in step with the records it wrote.
void Controller::KeepInventory(bool keep) {
    inventoryKept_ = keep;
    if (!inventoryKept_) {
        return;
    }
    metadata_.resize(images_.size());
    for (size_t d = 0; d < images_.size(); ++d) {
        if (images_[d]) {
            std::memcpy(metadata_[d].data(), images_[d]->MetadataSector(), kSector);
        }
    }
}

bool Controller::Dispatch(const CommandInfo &command, uint8_t *payload) {
    Command work{*machine_, *config_, inventory_, state_->Controller(port_), payload};
    return command.handler(work);
}

// Listings wait briefly for a controller that another process holds; work
// that changes the disks, and a code the table does not know, wait longer.
static std::chrono::milliseconds LockWait(const CommandInfo *command) {
    return command && command->listing ? kListingLockWait : kWorkLockWait;
}

// After a command during which a mapped page was lost somewhere in the
// process: whether one of this controller's images lost its metadata page,
// which makes the command fail and the images be opened again.
bool Controller::ImagesLost(std::string *why) {
    for (size_t d = 0; d < images_.size(); ++d) {
        if (images_[d] && images_[d]->Lost()) {
            *why = "disk image " + config_->disks[d].image +
                   " was shortened or its file system is full; the command failed";
            machine_.reset();
            inventoryKept_ = false;
            return true;
        }
    }
    return false;
}

bool Controller::Execute(uint8_t *buffer) {
    uint32_t code = Get32(buffer + 16);
    uint8_t *payload = buffer + kHeaderLength;
    const CommandInfo *command = FindCommand(code);
    const bool machineOnly = command && command->readsMachineOnly;
    if (machineOnly && !FaultArmed(state_->Controller(port_), code)) {
        return Quick(*command, payload);
    }
    std::string why;
    LockScope hold(lock_, code, payload[0], LockWait(command), &why);
    if (!hold.Held()) {
        Report(why);
        return false;
    }
    const uint64_t losses = MappingLosses();
    if (!Refresh(nullptr)) {
        return false;
    }
    if (config_->foreign || FaultFires(state_->Controller(port_), code)) {
        return false;
    }
    if (machineOnly) {
        return Dispatch(*command, payload);
    }
    PrepareInventory();
    TakeImageFailure();
    bool ok = command && Dispatch(*command, payload);
    KeepInventory(!command || command->keepsInventory);
    if (MappingLosses() != losses && ImagesLost(&why)) {
        Report(why);
        return false;
    }
    // A disk's data that could not be read or written: the reason goes with
    // the failed command (a full file system under the images, say).
    if (const std::string failure = TakeImageFailure(); !ok && !failure.empty()) {
        Report(failure + "; the command failed");
    }
    return ok;
}

bool Controller::WithInventory(const std::function<void(Inventory &)> &work,
                               std::chrono::milliseconds wait) {
    std::string why;
    LockScope hold(lock_, 0, 0, wait, &why);
    if (!hold.Held()) {
        if (wait.count() > 0) {
            Report(why);
        }
        return false;
    }
    const uint64_t losses = MappingLosses();
    if (!Refresh(nullptr)) {
        return false;
    }
    PrepareInventory();
    work(inventory_);
    KeepInventory(true); // the work changes no array's make-up
    if (MappingLosses() != losses && ImagesLost(&why)) {
        Report(why);
        return false;
    }
    return true;
}

} // namespace tkemu
