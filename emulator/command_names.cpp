/*
 * Translates between driver command codes and their names through one constant table. Both
 * directions scan it from the top, so the order of the rows is free as long as codes and names
 * stay unique.
 */
#include "command_names.h"

#include "controller.h"

namespace tkemu {

namespace {

struct Named {
    const char *name;
    uint32_t code;
};

const Named kCommands[] = {
    {"GetAllPhysicalDiskInfo", kGetAllPhysicalDiskInfo},
    {"GetDiskArrayStatus", kGetDiskArrayStatus},
    {"CreateDiskArray", kCreateDiskArray},
    {"RemoveDiskArray", kRemoveDiskArray},
    {"ProbeController", kProbeController},
    {"WriteMemberSectors", kWriteMemberSectors},
    {"ReadMemberSectors", kReadMemberSectors},
    {"CheckDiskBusChange", kCheckDiskBusChange},
    {"FinishArrayTask", kFinishArrayTask},
    {"GetControllerStatus", kGetControllerStatus},
    {"CopyMemberBlocks", kCopyMemberBlocks},
    {"SetArrayTaskState", kSetArrayTaskState},
    {"GetRebootRequired", kGetRebootRequired},
    {"RebuildParityBlocks", kRebuildParityBlocks},
    {"MigrateParityBlocks", kMigrateParityBlocks},
    {"InitParityBlocks", kInitParityBlocks},
};

} // namespace

// The returned pointer is a string literal from the table, so it stays valid and must not be
// freed.
const char *CommandName(uint32_t code) {
    for (const Named &command : kCommands)
        if (command.code == code)
            return command.name;
    return nullptr;
}

bool CommandByName(const std::string &name, uint32_t *code) {
    // rfind with position 0 tests only the start of the string. "TkbApCopyMemberBlocks" loses its
    // 5 prefix characters and becomes "CopyMemberBlocks".
    const std::string bare = name.rfind("TkbAp", 0) == 0 ? name.substr(5) : name;
    for (const Named &command : kCommands)
        if (bare == command.name) {
            *code = command.code;
            return true;
        }
    // An unknown name leaves *code as it was.
    return false;
}

} // namespace tkemu
