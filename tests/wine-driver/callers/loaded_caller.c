/* A caller that loads the DLL at run time and finds each function by its
 * plain name, as callers in languages without C import libraries do
 * (Delphi's external declarations, Visual Basic's Declare). */
#include "report.h"

static void *module;
static int missing;

static void *Find(const char *name) {
    void *function = GetProcAddress(module, name);
    if (function == NULL) {
        Put("not exported: ");
        Put(name);
        Put("\n");
        missing = 1;
    }
    return function;
}

int main(void) {
    CallerApi api;
    module = LoadLibraryA("TKRaidAPI.dll");
    if (module == NULL) {
        Put("LoadLibrary TKRaidAPI.dll failed\n");
        return 1;
    }
    /* Each pointer is converted from the address GetProcAddress gives. */
    *(void **)&api.getAllRaidDeviceHandle = Find("GetAllRaidDeviceHandle");
    *(void **)&api.closeRaidHandle = Find("CloseRaidHandle");
    *(void **)&api.getAllPhysicalDiskInfo = Find("GetAllPhysicalDiskInfo");
    *(void **)&api.getAllDiskArrayInfo = Find("GetAllDiskArrayInfo");
    *(void **)&api.getDiskModelName = Find("GetDiskModelName");
    *(void **)&api.getDiskStatus = Find("GetDiskStatus");
    *(void **)&api.getRaidTypeString = Find("GetRaidTypeString");
    *(void **)&api.getDiskArrayBlockSizeInKB = Find("GetDiskArrayBlockSizeInKB");
    *(void **)&api.isValidDiskArray = Find("IsValidDiskArray");
    return missing ? 1 : Report(&api);
}
