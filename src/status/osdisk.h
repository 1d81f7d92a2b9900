// Which disk or array holds the running operating system: the signature that
// Windows recorded for the system drive, compared with the MBR signature of a
// member disk as read through the driver.
#pragma once

#include <cstdint>

#include "TKRaidAPI.h"

namespace tkraid {

// Byte offset of the disk signature in sector 0.
constexpr uint32_t kMbrSignatureOffset = 440;

// The system drive's disk signature from "SYSTEM\MountedDevices". 1 with
// *signature written; 0 with nothing written.
int GetOSDiskSignature(uint32_t *signature);

// 1 when sector 0 of the array's first member (or, for a mirror, of slot 0 or
// slot 1) carries the signature, else 0.
int IsOSSignatureOnDiskArray(ControllerHandle handle, const DiskArrayInfo *array,
                             const uint32_t *signature);

// 1 when the one-member entry of `arrays` that holds the disk carries the
// operating system, else 0. Only the disk's DiskId is read.
int IsOSPhysicalDisk(ControllerHandle handle, const PhysicalDiskInfo *disk,
                     const DiskArrayInfo *arrays, uint8_t count);

} // namespace tkraid
