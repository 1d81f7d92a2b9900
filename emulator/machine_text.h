// Checks of a machine file's text made before it reaches the TOML parser,
// which recurses once per level of nesting and would run out of stack on a
// hostile file.
#pragma once

#include <cstddef>
#include <string>

namespace tkemu {

// Deepest nesting accepted: parts of one dotted key, or open brackets and
// braces (tables, arrays, inline tables). machine.toml needs two.
constexpr int kMaxMachineNesting = 32;
// Longest line accepted, in bytes.
constexpr size_t kMaxMachineLine = 32768;

// False with "FILE:LINE: ..." in `error` when the text nests deeper or has
// a longer line than the limits above.
bool MachineTextShallow(const std::string &file, const std::string &text, std::string *error);

} // namespace tkemu
