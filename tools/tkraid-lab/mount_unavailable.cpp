// Built without libfuse3: the mount commands say so.
#include "mount.h"

namespace lab {

bool Mount(const Target &, const std::string &, std::string *error) {
    *error = "this tkraid-lab was built without libfuse3: mount is not available";
    return false;
}

bool Unmount(const std::string &, std::string *error) {
    *error = "this tkraid-lab was built without libfuse3: umount is not available";
    return false;
}

} // namespace lab
