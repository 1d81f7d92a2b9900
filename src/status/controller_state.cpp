// The two state questions that each take one driver command.
#include "channel/commands.h"

extern "C" {

// A failed command is taken to mean that a restart is needed.
TKRAID_API int TKRAID_CALL IsRebootRequiredAfterRaidRebuilding(ControllerHandle handle,
                                                               uint32_t arrayId) {
    uint8_t required = 0;
    if (tkraid::TkbApGetRebootRequired(handle, static_cast<uint8_t>(arrayId & 0xFFu), &required) ==
        0) {
        return 1;
    }
    return required != 0 ? 1 : 0;
}

// The report byte is handed to the caller uninterpreted; 0 after a failure.
TKRAID_API int TKRAID_CALL CheckDiskBusChange(ControllerHandle handle, uint8_t *changed) {
    uint8_t report = 0;
    const int ok = tkraid::TkbApCheckDiskBusChange(handle, &report) != 0 ? 1 : 0;
    if (changed != nullptr) {
        *changed = ok != 0 ? report : 0;
    }
    return ok;
}

} // extern "C"
