/*
 * Works out how many bytes lie between an offset and a file's end: zero past the end, refused when
 * above the limit.
 */
#include "tool_file.h"

namespace tkraid {

bool BytesToRead(const std::string &path, std::uint64_t length, std::uint64_t offset,
                 std::size_t limit, std::size_t *count, std::string *error) {
    const std::uint64_t rest = length > offset ? length - offset : 0;
    if (rest > limit) {
        *error = path + " is larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    *count = static_cast<std::size_t>(rest);
    return true;
}

} // namespace tkraid
