/* A caller built for the MSVC ABI and linked against TKRaidAPI.lib: every
 * function is reached through the import library's thunks. */
#include "report.h"

int main(void) {
    static const CallerApi api = {
        GetAllRaidDeviceHandle, CloseRaidHandle,           GetAllPhysicalDiskInfo,
        GetAllDiskArrayInfo,    GetDiskModelName,          GetDiskStatus,
        GetRaidTypeString,      GetDiskArrayBlockSizeInKB, IsValidDiskArray,
    };
    return Report(&api);
}
