/*
 * Turns a target directory, port and array reference into something the lab's operations can work
 * on. Session loads the machine, picks a controller and holds its lock; Hardware then opens that
 * session's images and assembles the arrays, so a Session must be open first. PlaceArray repeats
 * this pair per candidate controller and keeps only a port and array id, which OpenVolume uses to
 * open live volumes after those locks are released.
 */
#include "machine_model.h"

#include "format.h"

namespace lab {

bool Session::Open(const Target &t, std::string *error) {
    auto loaded = tkemu::LoadMachine(t.dir, error);
    if (!loaded) {
        return false;
    }
    machine = *loaded;
    // `controller` points into this session's own `machine`, so it is chosen only after the
    // assignment above and is valid only while the session lives.
    controller = t.port < 0 ? (machine.controllers.empty() ? nullptr : &machine.controllers[0])
                            : machine.Find(t.port);
    if (!controller) {
        *error = "no such controller in " + t.dir;
        return false;
    }
    lock = std::make_unique<tkemu::ControllerLock>(t.dir, controller->port);
    if (lock->Lock(0, 0, tkemu::kWorkLockWait, error)) {
        return true;
    }
    // Dropping the lock object keeps the destructor from unlocking a lock that was never obtained.
    lock.reset();
    return false;
}

Session::~Session() {
    if (lock) {
        lock->Unlock();
    }
}

// Checks the slot number only, not whether a disk is present: with 4 slots, 0 to 3 pass. The
// result points into the session's machine, so changes through it alter that copy.
bool Session::Disk(int disk, tkemu::DiskConfig **out, std::string *error) {
    if (disk < 0 || disk >= static_cast<int>(controller->disks.size())) {
        *error = "no disk " + std::to_string(disk) + " on controller " +
                 std::to_string(controller->port);
        return false;
    }
    *out = &controller->disks[disk];
    return true;
}

bool Hardware::Open(Session &s, std::string *error) {
    for (const auto &disk : s.controller->disks) {
        std::unique_ptr<tkemu::DiskImage> image;
        if (disk.present && !(image = tkemu::DiskImage::Open(disk, error))) {
            return false;
        }
        // An absent disk still pushes a null image, so `images[i]` stays matched to `disks[i]`.
        images.push_back(std::move(image));
    }
    tkemu::Assemble(*s.controller, images, &inventory);
    return true;
}

// The arrays `tkraid arrays` lists for a controller, in the inventory's
// order: the library's validity test leaves out the plain disks and an array
// with no member present.
tkraid::ListedArrays ListedArrays(const tkemu::Inventory &inventory) {
    tkraid::ListedArrays keys;
    for (const tkemu::Array &array : inventory.arrays) {
        const DiskArrayInfo info = tkemu::ArrayInfoRecord(array);
        // An array left out still takes a place as nullopt, because FindArray uses the row it gets
        // back as an index into `inventory.arrays`. With the second of three invalid, the third
        // stays at index 2.
        keys.push_back(IsValidDiskArray(info) ? std::optional(tkraid::ArrayKeyOf(info))
                                              : std::nullopt);
    }
    return keys;
}

// The array `which` names on the session's controller.
tkemu::Array *FindArray(Hardware &h, const std::string &which, std::string *error) {
    const auto row = tkraid::FindListedArray(ListedArrays(h.inventory), which, error);
    // The pointer is into `h.inventory` and must not outlive it.
    return row ? &h.inventory.arrays[*row] : nullptr;
}

// Finds `which` on the target's controller, or, as tkraid does, on the one
// controller that has an array of that name when no controller is named.
bool PlaceArray(const Target &t, const std::string &which, ArrayPlace *place, std::string *error) {
    auto machine = tkemu::LoadMachine(t.dir, error);
    if (!machine) {
        return false;
    }
    std::vector<int> ports;
    for (const auto &controller : machine->controllers) {
        if (!controller.foreign) {
            ports.push_back(controller.port);
        }
    }
    if (t.port >= 0 || tkraid::IsNumberReference(which) || ports.size() < 2) {
        // One pass is enough here. A port of -1 is passed on as it is, and Session::Open takes the
        // first controller for it.
        ports = {t.port};
    }
    std::vector<ArrayPlace> found;
    std::string firstProblem;
    for (const int port : ports) {
        // Declared inside the loop so each controller's lock is released before the next is taken;
        // the images, declared later, are closed before the unlock.
        Session s;
        Hardware h;
        if (!s.Open(Target{t.dir, port}, error) || !h.Open(s, error)) {
            // One controller that cannot be opened ends the search, even after a match, since a
            // second holder could not be ruled out.
            return false;
        }
        std::string problem;
        if (const tkemu::Array *array = FindArray(h, which, &problem)) {
            found.push_back({s.controller->port, array->record.arrayId});
        } else if (firstProblem.empty()) {
            firstProblem = problem;
        }
    }
    if (found.size() > 1) {
        *error = tkraid::SeveralHoldersProblem(found[0].port, found[1].port, which);
        return false;
    }
    if (found.empty()) {
        *error = firstProblem;
        return false;
    }
    *place = found[0];
    return true;
}

bool ControllerPort(const Target &t, int *port, std::string *error) {
    auto machine = tkemu::LoadMachine(t.dir, error);
    if (!machine) {
        return false;
    }
    const tkemu::ControllerConfig *controller =
        t.port >= 0 ? machine->Find(t.port)
                    : (machine->controllers.empty() ? nullptr : &machine->controllers[0]);
    if (!controller) {
        *error = "no such controller in " + t.dir;
        return false;
    }
    *port = controller->port;
    return true;
}

// The volume of the array `which` names as the controller serves it now,
// under its lock.
std::unique_ptr<tkemu::LiveVolumes> OpenVolume(const Target &t, const std::string &which,
                                               tkemu::VolumeEntry *entry, std::string *error) {
    ArrayPlace place;
    if (!PlaceArray(t, which, &place, error)) {
        return nullptr;
    }
    auto volumes = std::make_unique<tkemu::LiveVolumes>(t.dir, place.port);
    if (!volumes->Open(error)) {
        return nullptr;
    }
    // PlaceArray's lock is gone by now, so the array is looked up again by its id.
    if (volumes->FindArray(place.arrayId, entry) != tkemu::VolumeResult::kDone) {
        *error = "array " + which + " changed while it was being looked for";
        return nullptr;
    }
    return volumes;
}

} // namespace lab
