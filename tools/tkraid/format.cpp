#include "format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "TKRaidAPI.h"
#include "levels.h"

namespace tkraid {

std::string human_size(std::uint64_t sectors) {
    static constexpr std::array<const char *, 5> units{"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(sectors) / 2.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

static std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<std::uint32_t> parse_level(std::string_view text) {
    if (const LevelInfo *level = find_level(text))
        return level->raidType;
    return std::nullopt;
}

std::string level_word(std::uint32_t raidType) {
    if (const LevelInfo *level = find_level(raidType))
        return level->word;
    return fmt::format("RAID type {}", raidType);
}

std::optional<std::uint32_t> parse_block_size(std::string_view text) {
    std::string l = lower(text);
    for (const char *suffix : {"kb", "k"}) {
        const std::size_t n = std::strlen(suffix);
        if (l.size() > n && l.compare(l.size() - n, n, suffix) == 0) {
            l.resize(l.size() - n);
            break;
        }
    }
    static constexpr std::array<std::pair<const char *, std::uint32_t>, 6> sizes{
        {{"4", 2}, {"8", 3}, {"16", 4}, {"32", 5}, {"64", 6}, {"128", 7}}};
    for (const auto &[kb, code] : sizes)
        if (l == kb)
            return code;
    return std::nullopt;
}

std::string state_word(unsigned state) {
    switch (state) {
    case TKRAID_STATE_NORMAL:
        return "normal";
    case TKRAID_STATE_NEEDS_RESYNC:
        return "needs resync";
    case TKRAID_STATE_CRITICAL:
        return "critical";
    case TKRAID_STATE_REBUILDING:
        return "rebuilding";
    case TKRAID_STATE_MIGRATING:
        return "migrating";
    case TKRAID_STATE_INITIALIZING:
        return "initialising";
    default:
        return fmt::format("state {}", state);
    }
}

std::string task_word(unsigned taskKind) {
    switch (taskKind) {
    case TKRAID_TASK_CREATE_FROM_DISK:
        return "migrating";
    case TKRAID_TASK_RAID5_INIT:
        return "initialising";
    case TKRAID_TASK_REBUILD:
        return "rebuilding";
    case TKRAID_TASK_RESYNC:
        return "resynchronising";
    default:
        return fmt::format("task {}", taskKind);
    }
}

std::string field_text(const char *field, std::size_t size) {
    const void *end = std::memchr(field, 0, size);
    return std::string(field, end ? static_cast<const char *>(end) - field : size);
}

} // namespace tkraid
