/*
 * Turns codes, sizes and stored bytes into the text tkraid shows, and parses typed levels, block
 * sizes and durations back into values. The functions keep no state; a parser answers nullopt for
 * text it does not accept, and an unknown code is shown with its number. Text from disks goes
 * through CodePoint and AppendUtf8 to become UTF-8, while text that is UTF-8 already is checked by
 * Utf8Length before EscapeForDisplay copies it.
 */
#include "format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "TKRaidAPI.h"
#include "levels.h"

namespace tkraid {

std::string HumanSize(std::uint64_t sectors) {
    static constexpr std::array<const char *, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
    // Two 512-byte sectors make one KiB: 131072 sectors are 65536 KiB, and one division by 1024
    // shows them as "64.0 MiB".
    double value = static_cast<double>(sectors) / 2.0;
    std::size_t unit = 0;
    // The second condition stops at the last unit, so larger sizes stay in PiB with a number above
    // 1024.
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

static std::string Lower(std::string_view text) {
    std::string out(text);
    // The character goes in as unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<std::uint32_t> ParseLevel(std::string_view text) {
    if (const LevelInfo *level = FindLevel(text)) {
        return level->raidType;
    }
    return std::nullopt;
}

std::string LevelWord(std::uint32_t raidType) {
    if (const LevelInfo *level = FindLevel(raidType)) {
        return level->word;
    }
    return fmt::format("RAID type {}", raidType);
}

std::optional<std::uint32_t> ParseBlockSize(std::string_view text) {
    std::string l = Lower(text);
    for (const char *suffix : {"kb", "k"}) {
        const std::size_t n = std::strlen(suffix);
        // The text must be longer than the suffix, so a lone "k" is left as it is and matches no
        // size. The break lets only one suffix go: "64kkb" becomes "64k" and is refused.
        if (l.size() > n && l.compare(l.size() - n, n, suffix) == 0) {
            l.resize(l.size() - n);
            break;
        }
    }
    // The code is the power of two that gives the size in KiB: 64 is 2 to the 6th, so its code is
    // 6.
    static constexpr std::array<std::pair<const char *, std::uint32_t>, 6> kSizes{
        {{"4", 2}, {"8", 3}, {"16", 4}, {"32", 5}, {"64", 6}, {"128", 7}}};
    for (const auto &[kb, code] : kSizes) {
        if (l == kb) {
            return code;
        }
    }
    return std::nullopt;
}

std::string StateWord(unsigned state) {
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

std::string TaskWord(unsigned taskKind) {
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

std::optional<double> ParseDuration(std::string_view text) {
    static constexpr std::array<std::pair<char, double>, 4> kUnits{
        {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}}};
    double scale = 1;
    // A last character that is not a digit must be a unit: "1.5h" leaves "1.5" with a scale of
    // 3600, which gives 5400 seconds. Bare digits are seconds.
    if (!text.empty() && !std::isdigit(static_cast<unsigned char>(text.back()))) {
        const auto unit = std::find_if(kUnits.begin(), kUnits.end(),
                                       [&](const auto &u) { return u.first == text.back(); });
        if (unit == kUnits.end()) {
            return std::nullopt;
        }
        scale = unit->second;
        text.remove_suffix(1);
    }
    // strtod needs a terminating zero, which a string_view does not promise.
    const std::string number(text);
    char *end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // `end` must reach the terminator, so "5 m" fails on the space left after the 5. Writing
    // !(value > 0) refuses NaN as well as zero and negatives. The 1e9 limit applies before
    // scaling.
    if (number.empty() || *end != '\0' || !(value > 0) || value > 1e9) {
        return std::nullopt;
    }
    return value * scale;
}

std::string FieldText(const char *field, std::size_t size) {
    // The search stays within `size`, so a field filled to its last byte without a zero is taken
    // whole.
    const void *end = std::memchr(field, 0, size);
    return std::string(field, end ? static_cast<const char *>(end) - field : size);
}

namespace {

// Windows-1252 0x80-0x9F; 0 marks the undefined ones.
constexpr char32_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The code point of a byte, 0 for undefined ones (a zero byte ends names anyway).
char32_t CodePoint(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0) {
        return kHighControls[byte - 0x80];
    }
    return byte;
}

// Three bytes are enough here, since no code point from CodePoint is above 0xFFFF. For example
// 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    for (unsigned char byte : bytes) {
        const char32_t c = CodePoint(byte);
        // An undefined byte keeps its own value as code point, so 0x81 becomes C2 81 and is not
        // lost.
        AppendUtf8(out, c == 0 ? byte : c);
    }
    return out;
}

std::string DisplayText(std::string_view bytes) {
    std::string out;
    for (unsigned char byte : bytes) {
        const char32_t c = CodePoint(byte);
        // CodePoint gives 0 for undefined bytes, so they fall under this test too and 0x81 is
        // shown as \x81.
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (c == '\\') {
            // Doubled, so that a backslash in the name cannot be mistaken for the start of an
            // escape.
            out += "\\\\";
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when
// it is not one (a stray, overlong or truncated sequence).
std::size_t Utf8Length(std::string_view text, char32_t *code) {
    // `text` must not be empty. `code` is set only when the sequence is well formed.
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong ones, and
    // leads above 0xF4 lie past the end of Unicode.
    if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 || text.size() < length) {
        return 0;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        c = c << 6 | (next & 0x3F);
    }
    // The least code point for each length, indexed by that length. E0 80 80 decodes to 0, below
    // 0x800, and is refused as overlong; surrogates are refused as well.
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
        return 0;
    }
    *code = c;
    return length;
}

} // namespace

std::string EscapeForDisplay(std::string_view utf8) {
    std::string out;
    while (!utf8.empty()) {
        char32_t c = 0;
        const std::size_t length = Utf8Length(utf8, &c);
        if (length == 0 || c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            // A malformed sequence shows its first byte only, and the loop moves on by that one
            // byte, so good text after it is still read. A C1 control such as C2 81 is consumed
            // whole and shown as \x81.
            const auto shown = length == 0 ? static_cast<unsigned char>(utf8[0]) : c;
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(shown));
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out.append(utf8.substr(0, length));
        }
        utf8.remove_prefix(length == 0 ? 1 : length);
    }
    return out;
}

std::string HexBytes(std::string_view bytes) {
    std::string out;
    for (unsigned char byte : bytes) {
        out += fmt::format("{}{:02x}", out.empty() ? "" : " ", byte);
    }
    return out;
}

} // namespace tkraid
