// How tkraid and tkraid-lab read an array named on the command line, so that
// both tools take the same words for the same array: all digits is the
// array's number, the driver's ArrayId, which stays with the array while it
// exists (removing one array never renumbers another); anything else is the
// array's real name, compared byte for byte with the name stored on its disks
// (decoded from the Windows code page), never with the escaped text a table
// shows. A name made of digits is therefore reached by its number.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "TKRaidAPI.h"

namespace tkraid {

// What a command line can name a listed array by.
struct ArrayKey {
    unsigned number = 0; // the ArrayId
    std::string name;    // the real name, UTF-8
};

// One controller's arrays in the library's list order: the keys of each listed
// array, and nothing for an entry the tools do not list.
using ListedArrays = std::vector<std::optional<ArrayKey>>;

// The keys of an array record.
ArrayKey ArrayKeyOf(const DiskArrayInfo &array);

// The array's real name: its stored bytes decoded from the Windows code page
// to UTF-8, unescaped. What JSON, events, metrics and lookups carry.
std::string RealName(const DiskArrayInfo &array);

// Whether `which` is an array number rather than a name.
bool IsNumberReference(const std::string &which);

// The list position of the array `which` names, or nothing with `problem` set
// to the sentence that says so.
std::optional<std::size_t> FindListedArray(const ListedArrays &arrays, const std::string &which,
                                           std::string *problem);

// The array as a command printed for a person to run names it: the name as it
// is when it is plain, in double quotes when a shell leaves it alone there,
// else (digits, control characters, quotes, a leading '-') the number.
std::string TypedArray(const ArrayKey &key);

// The refusal when a name not narrowed by --controller is found on two
// controllers.
std::string SeveralHoldersProblem(int first, int second, const std::string &which);

} // namespace tkraid
