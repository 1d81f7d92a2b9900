// Words and numbers as tkraid shows them: sizes, RAID levels, block sizes,
// array states and task names. Nothing here talks to the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tkraid {

// "64.0 MiB", "465.8 GiB": a sector count in binary units.
std::string HumanSize(std::uint64_t sectors);

// The RAID type code for a level as typed on the command line
// (raid0, raid1, raid10, jbod, raid5), or nothing.
std::optional<std::uint32_t> ParseLevel(std::string_view text);

// "RAID 1", "JBOD": how sentences name a level.
std::string LevelWord(std::uint32_t raidType);

// The block size code for "4K" to "128K" (also "64k", "64KB", "64"), or nothing.
std::optional<std::uint32_t> ParseBlockSize(std::string_view text);

// "normal", "critical", ...: the driver's array state codes in words.
std::string StateWord(unsigned state);

// "migrating", "initialising", "rebuilding", "resynchronising": a task kind,
// which is also the phase of a progress message.
std::string TaskWord(unsigned taskKind);

// Seconds in "90", "90s", "30m", "12h" or "7d" (a positive number and a
// unit), or nothing.
std::optional<double> ParseDuration(std::string_view text);

// A fixed-size name field as text: up to its first zero byte.
std::string FieldText(const char *field, std::size_t size);

// Names and models on disks are 8-bit text of the Windows code page: this is
// the same text in UTF-8 (for JSON). The five bytes Windows-1252 leaves
// undefined become the code points of the same value.
std::string Cp1252ToUtf8(std::string_view bytes);

// The same for a terminal: control characters (and the undefined bytes) as
// \xNN and a backslash as \\, so that what a disk holds cannot move the
// cursor, retitle the window or recolour the text.
std::string DisplayText(std::string_view bytes);

// DisplayText for text that is UTF-8 already (a real name): control
// characters (C0, DEL, C1) and bytes that are not UTF-8 as \xNN, a backslash as \\.
std::string EscapeForDisplay(std::string_view utf8);

// "c4 41": the bytes in hexadecimal, for callers that need them as stored.
std::string HexBytes(std::string_view bytes);

} // namespace tkraid
