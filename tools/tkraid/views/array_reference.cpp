/*
 * Turns what a user types into a row of the array list, and an array back into text that can be
 * typed. Both directions share one rule: digits alone mean the array's number, anything else its
 * exact name.
 */
#include "array_reference.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "format.h"

namespace tkraid {

ArrayKey ArrayKeyOf(const DiskArrayInfo &array) {
    return {array.ArrayId, RealName(array)};
}

std::string RealName(const DiskArrayInfo &array) {
    return Cp1252ToUtf8(FieldText(array.Name, sizeof array.Name));
}

bool IsNumberReference(const std::string &which) {
    // Empty text is excluded explicitly, since all_of is true for an empty range.
    return !which.empty() && std::all_of(which.begin(), which.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

std::optional<std::size_t> FindListedArray(const ListedArrays &arrays, const std::string &which,
                                           std::string *problem) {
    const bool number = IsNumberReference(which);
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const std::optional<ArrayKey> &key = arrays[i];
        // Numbers are compared as text, so no input can overflow and "07" does not match 7. The
        // result is the position, not the number: with arrays numbered 4 and 9, "9" gives 1.
        if (key && (number ? which == std::to_string(key->number) : which == key->name)) {
            return i;
        }
    }
    *problem = fmt::format("there is no array {}; `tkraid arrays` lists them.",
                           number ? which : "named \"" + EscapeForDisplay(which) + "\"");
    return std::nullopt;
}

std::string TypedArray(const ArrayKey &key) {
    const std::string &name = key.name;
    bool digits = true, plain = true, printable = true;
    for (unsigned char c : name) {
        digits = digits && std::isdigit(c);
        plain = plain && (std::isalnum(c) || c == '-' || c == '_' || c == '.');
        printable =
            printable && c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '`' && c != '$';
    }
    // Falls back to the number where the name would not find its way back: a name "12" would be
    // looked up as number 12, and a leading '-' would look like an option.
    if (name.empty() || digits || !printable || name[0] == '-') {
        return std::to_string(key.number);
    }
    return plain ? name : "\"" + name + "\"";
}

std::string SeveralHoldersProblem(int first, int second, const std::string &which) {
    return fmt::format("controllers {} and {} both have an array named \"{}\"; name one with "
                       "--controller N.",
                       first, second, EscapeForDisplay(which));
}

} // namespace tkraid
