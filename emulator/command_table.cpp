/*
 * Expands the TKEMU_COMMANDS list into a constant table and looks commands up in it by code or by
 * name. The exported name helpers go through the FindCommand overloads, so they share the same
 * rows and spelling.
 */
#include "command_names.h"
#include "controller.h"

namespace tkemu {
namespace {

// One name token yields three things: CopyMemberBlocks needs kCopyMemberBlocks and
// HandleCopyMemberBlocks to exist, and is spelled "CopyMemberBlocks".
constexpr CommandInfo kCommands[] = {
#define TKEMU_COMMAND_ROW(name, code, machineOnly, keepsInventory, listing)                        \
    {k##name, #name, Handle##name, machineOnly, keepsInventory, listing},
    TKEMU_COMMANDS(TKEMU_COMMAND_ROW)
#undef TKEMU_COMMAND_ROW
};

} // namespace

const CommandInfo *FindCommand(uint32_t code) {
    for (const CommandInfo &command : kCommands) {
        if (command.code == code) {
            return &command;
        }
    }
    return nullptr;
}

const CommandInfo *FindCommand(std::string_view name) {
    for (const CommandInfo &command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

const char *CommandName(uint32_t code) {
    const CommandInfo *command = FindCommand(code);
    return command ? command->name : nullptr;
}

bool CommandByName(const std::string &name, uint32_t *code) {
    // Only a leading prefix is cut: "TkbApCopyMemberBlocks" becomes "CopyMemberBlocks". For an
    // unknown name the caller's code stays unwritten.
    const std::string_view bare =
        name.rfind("TkbAp", 0) == 0 ? std::string_view(name).substr(5) : std::string_view(name);
    const CommandInfo *command = FindCommand(bare);
    if (command) {
        *code = command->code;
    }
    return command != nullptr;
}

std::vector<const char *> CommandNames() {
    std::vector<const char *> names;
    for (const CommandInfo &command : kCommands) {
        names.push_back(command.name);
    }
    return names;
}

} // namespace tkemu
