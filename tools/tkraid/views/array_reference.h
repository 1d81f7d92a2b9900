// How tkraid and tkraid-lab read an array named on the command line, so that
// both tools take the same words for the same array: all digits is a row of
// `tkraid arrays` (the array's index in the controller's list), anything else
// is a name as `tkraid arrays` shows it. A name made of digits is therefore
// reached by its row.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tkraid {

// One controller's arrays by row: the shown name of each listed array, and
// nothing for a row the tools do not list.
using ListedNames = std::vector<std::optional<std::string>>;

// Whether `which` is a row number rather than a name.
bool IsRowReference(const std::string &which);

// The row `which` names, or nothing with `problem` set to the sentence that
// says so.
std::optional<std::size_t> FindListedArray(const ListedNames &rows, const std::string &which,
                                           std::string *problem);

// The refusal when a name not narrowed by --controller is found on two
// controllers.
std::string SeveralHoldersProblem(int first, int second, const std::string &which);

} // namespace tkraid
