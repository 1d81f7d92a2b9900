#include "array_reference.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace tkraid {

bool IsRowReference(const std::string &which) {
    return !which.empty() && std::all_of(which.begin(), which.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

std::optional<std::size_t> FindListedArray(const ListedNames &rows, const std::string &which,
                                           std::string *problem) {
    const bool row = IsRowReference(which);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] && (row ? which == std::to_string(i) : which == *rows[i])) {
            return i;
        }
    }
    *problem = fmt::format("there is no array {}; `tkraid arrays` lists them.",
                           row ? which : "named \"" + which + "\"");
    return std::nullopt;
}

std::string SeveralHoldersProblem(int first, int second, const std::string &which) {
    return fmt::format("controllers {} and {} both have an array named \"{}\"; name one with "
                       "--controller N.",
                       first, second, which);
}

} // namespace tkraid
