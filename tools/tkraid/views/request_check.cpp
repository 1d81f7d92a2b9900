/*
 * Checks the parts of a create request that can be judged from the typed values alone, and
 * predicts which slot each disk will get. Each check returns the sentence to show, or an empty
 * optional when the value passes. The rules on disk counts come from the level table through
 * FindLevel, and the RAID 10 placement from OrderRaid10Slots.
 */
#include "request_check.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "levels.h"
#include "raid10_slots.h"

namespace tkraid {

std::optional<std::string> CheckArrayName(std::string_view name) {
    if (name.empty()) {
        return "an array needs a name.";
    }
    if (name.size() > 16) {
        return fmt::format("the name \"{}\" is {} characters long; an array name has at most 16.",
                           name, name.size());
    }
    for (char c : name) {
        // Bytes above 0x7f are caught whichever way char is signed: as negative values by the
        // first test, or as large ones by the second.
        if (c < 0x20 || c > 0x7e) {
            return "an array name may hold only printable ASCII characters.";
        }
    }
    if (name.find('/') != std::string_view::npos) {
        return "an array name may not hold '/': the API names arrays in its paths.";
    }
    // Commands take an array by number or by name.
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fmt::format("\"{}\" would be read as an array number; a name needs a letter.", name);
    }
    return std::nullopt;
}

std::optional<std::string> ParseDiskList(std::string_view text, std::vector<std::uint32_t> &ids) {
    ids.clear();
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The end test refuses trailing characters such as "3x", and ec reports a number too large
        // for unsigned. The empty test catches "1,,2" and also "1,", whose last part is empty.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
            value > kMaxDiskId) {
            return fmt::format("\"{}\" is not a disk number (0 to 13).", part);
        }
        // On a refusal, here or above, `ids` still holds the numbers accepted before it, so
        // callers should use the list only when nothing is returned.
        if (std::find(ids.begin(), ids.end(), value) != ids.end()) {
            return fmt::format("disk {} is listed twice.", value);
        }
        ids.push_back(value);
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

std::optional<std::string> CheckDiskCount(std::uint32_t raidType, std::size_t count) {
    const LevelInfo *level = FindLevel(raidType);
    if (!level) {
        return "unknown RAID level.";
    }
    if (DiskCountFits(*level, count)) {
        return std::nullopt;
    }
    return fmt::format("{} takes {}; {} given.", level->word, level->diskRule, count);
}

std::vector<std::uint32_t> SlotOrder(std::uint32_t raidType, std::vector<std::uint32_t> disks,
                                     std::optional<std::uint32_t> source,
                                     const std::vector<std::uint8_t> &channelOf) {
    if (source && !disks.empty()) {
        const auto at = std::find(disks.begin(), disks.end(), *source);
        if (at != disks.end()) {
            // The source swaps with the first disk and the others keep their places: disks 2, 3, 5
            // with source 5 become 5, 3, 2.
            std::iter_swap(disks.begin(), at);
        }
    }
    if (raidType == TKRAID_TYPE_RAID10) {
        // This runs after the swap, since slot 0 must already hold the source. A disk without an
        // entry in channelOf counts as being on channel 0.
        OrderRaid10Slots(disks.data(), disks.size(), source.has_value(), [&](std::uint32_t id) {
            return id < channelOf.size() ? channelOf[id] : std::uint8_t{0};
        });
    }
    return disks;
}

} // namespace tkraid
