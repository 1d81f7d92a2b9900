// The tool's own small files (configuration, event log), opened so that a
// path naming a FIFO, a device or a folder is refused at once instead of
// blocking the process or reading without end. One implementation file per
// operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tkraid {

enum class FileRead { Read, Missing, Refused };

// Reads the regular file `path` from byte `offset` to its end into `text`
// (empty when the file is no longer). Missing when it does not exist;
// Refused, with `error` set, when it is no regular file, the part to read is
// larger than `limit` bytes or it cannot be read.
FileRead ReadToolFile(const std::string &path, std::size_t limit, std::string *text,
                      std::string *error, std::uint64_t offset = 0);

// Appends `text` to the regular file `path`, created when missing. Either all
// of it lands or the file is cut back to its length before: false, with
// `error` set, in that case. When the file ends in a line without its newline
// (a write cut off by a crash), a newline goes first so that `text` starts a
// line of its own.
bool AppendToolFile(const std::string &path, const std::string &text, std::string *error);

// How many bytes a read of a file of `length` bytes from `offset` to its end
// takes, the same on every system: false, with `error` set, when that is
// more than `limit`.
bool BytesToRead(const std::string &path, std::uint64_t length, std::uint64_t offset,
                 std::size_t limit, std::size_t *count, std::string *error);

} // namespace tkraid
