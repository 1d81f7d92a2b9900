// Live volumes of a controller as files: `tkraid-lab mount DIR` shows one file
// per array and per plain disk in DIR, read and written through the emulated
// controller's volume path while other processes work on the arrays.
#pragma once

#include "lab.h"
#include "live_volume.h"

#include <string>

namespace lab {

// The file name of a volume: "array<ID>-<level>[-<name>]" or "disk<N>". The
// name is the array's as stored on its disks, with every byte that is not a
// letter, digit, '.', '_' or '-' replaced by '_'.
std::string VolumeFileName(const tkemu::VolumeEntry &entry);

// Serves the volumes in DIR until DIR is unmounted or the process is told to
// stop (SIGINT, SIGTERM, SIGHUP); prints "mounted DIR" once they are there.
bool Mount(const Target &t, const std::string &dir, std::string *error);

// Unmounts DIR: the mount process then ends.
bool Unmount(const std::string &dir, std::string *error);

} // namespace lab
