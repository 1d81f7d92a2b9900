// The lab's machine model: a machine opened on one controller under the
// controller's lock, its disk images and assembled arrays, and the arrays as
// tkraid names them. The lab's operations (lab.cpp) work through it.
#pragma once

#include "array_reference.h"
#include "controller.h"
#include "files.h"
#include "inventory.h"
#include "lab.h"
#include "live_volume.h"
#include "machine.h"
#include "state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lab {

// The machine, its chosen controller, and the controller's lock held.
struct Session {
    tkemu::Machine machine;
    tkemu::ControllerConfig *controller = nullptr;
    std::unique_ptr<tkemu::ControllerLock> lock;

    bool Open(const Target &t, std::string *error);
    ~Session();
    bool Disk(int disk, tkemu::DiskConfig **out, std::string *error);
};

// Opens the controller's images and assembles its arrays.
struct Hardware {
    std::vector<std::unique_ptr<tkemu::DiskImage>> images;
    tkemu::Inventory inventory;
    bool Open(Session &s, std::string *error);
};

// Where the array `which` names is: its controller's port and its ArrayId.
struct ArrayPlace {
    int port = 0;
    uint8_t arrayId = 0;
};

// The arrays `tkraid arrays` lists for a controller, in the inventory's
// order: the library's validity test leaves out the plain disks and an array
// with no member present.
tkraid::ListedArrays ListedArrays(const tkemu::Inventory &inventory);

// The array `which` names on the session's controller.
tkemu::Array *FindArray(Hardware &h, const std::string &which, std::string *error);

// Finds `which` on the target's controller, or, as tkraid does, on the one
// controller that has an array of that name when no controller is named.
bool PlaceArray(const Target &t, const std::string &which, ArrayPlace *place, std::string *error);

// The volume of the array `which` names as the controller serves it now,
// under its lock.
std::unique_ptr<tkemu::LiveVolumes> OpenVolume(const Target &t, const std::string &which,
                                               tkemu::VolumeEntry *entry, std::string *error);

} // namespace lab
