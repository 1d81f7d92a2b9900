// The driver commands by name, as the lab's fault command and the lock's
// messages spell them ("CopyMemberBlocks"), from the command table of
// controller.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tkemu {

// The name of command `code`, or null for an unknown code.
const char *CommandName(uint32_t code);

// The code of command `name`, with or without its "TkbAp" prefix.
bool CommandByName(const std::string &name, uint32_t *code);

// Every command's name, in the table's order (that of their codes).
std::vector<const char *> CommandNames();

} // namespace tkemu
