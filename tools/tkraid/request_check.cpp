/*
 * Validates an array name, a comma-separated disk list and the number of disks for a RAID type.
 * Each check returns nothing when the input is acceptable and otherwise a finished sentence that
 * tells the reason. The checks share no state and can be called in any order; only the list parser
 * also fills a result.
 */
#include "request_check.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace tkraid {

std::optional<std::string> check_array_name(std::string_view name) {
    if (name.empty())
        return "an array needs a name.";
    if (name.size() > 16)
        return fmt::format("the name \"{}\" is {} characters long; an array name has at most 16.",
                           name, name.size());
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
    // unsigned, they fail the upper one.
    for (char c : name)
        if (c < 0x20 || c > 0x7e)
            return "an array name may hold only printable ASCII characters.";
    // Commands take an array by number or by name.
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fmt::format("\"{}\" would be read as an array number; a name needs a letter.", name);
    return std::nullopt;
}

// Takes the text apart at the commas. "0,3" gives 0 and 3; an empty text or a trailing comma
// leaves an empty part and is refused. After a refusal `ids` holds the numbers accepted before the
// bad part.
std::optional<std::string> parse_disk_list(std::string_view text, std::vector<std::uint32_t> &ids) {
    ids.clear();
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars takes no plus sign or leading space, and stopping before the end of the part
        // means that other characters follow, as in "3x".
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 13)
            return fmt::format("\"{}\" is not a disk number (0 to 13).", part);
        if (std::find(ids.begin(), ids.end(), value) != ids.end())
            return fmt::format("disk {} is listed twice.", value);
        ids.push_back(value);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

std::optional<std::string> check_disk_count(std::uint32_t raidType, std::size_t count) {
    // `raidType` is a code, not the RAID level: 2 stands for RAID 10 and 4 for RAID 5.
    switch (raidType) {
    case 0:
        if (count >= 2)
            return std::nullopt;
        return fmt::format("RAID 0 takes at least two disks; {} given.", count);
    case 1:
        if (count == 2)
            return std::nullopt;
        return fmt::format("RAID 1 takes exactly two disks; {} given.", count);
    case 2:
        if (count >= 4 && count % 2 == 0)
            return std::nullopt;
        return fmt::format("RAID 10 takes an even number of disks, at least four; {} given.",
                           count);
    case 3:
        if (count >= 2)
            return std::nullopt;
        return fmt::format("JBOD takes at least two disks; {} given.", count);
    case 4:
        if (count >= 3)
            return std::nullopt;
        return fmt::format("RAID 5 takes at least three disks; {} given.", count);
    default:
        return "unknown RAID level.";
    }
}

} // namespace tkraid
