/*
 * Supplies the Windows wording for when no RAID controller is found.
 */
#include "session.h"

namespace tkraid {

std::string no_controller_message() {
    return "no RAID controller found.";
}

} // namespace tkraid
