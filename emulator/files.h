// Small file helpers of the emulated machine: whole-file reads, atomic
// replacement, and paths that must stay inside the machine directory.
#pragma once

#include <cstdint>
#include <string>

namespace tkemu {

// Reads the whole file. False with `error` set when it cannot be read.
bool ReadWholeFile(const std::string &path, std::string *text, std::string *error);

// Replaces the file by writing a temporary beside it and renaming it over.
bool ReplaceFile(const std::string &path, const std::string &text, std::string *error);

// Identity of a file's current content for caches: mtime, size and inode.
struct FileStamp {
    int64_t mtimeNs = -1;
    int64_t size = -1;
    uint64_t inode = 0;
    bool operator==(const FileStamp &) const = default;
};
FileStamp StampOf(const std::string &path);
// The same for an open file; size -1 also when the file has been removed or
// replaced (no name links to it any more).
FileStamp StampOfOpen(int fd);

// Resolves `relative` against `dir`; refuses absolute paths, ".." parts and
// existing symlinks that lead outside `dir`.
bool ResolveInside(const std::string &dir, const std::string &relative, std::string *resolved,
                   std::string *error);

std::string JoinPath(const std::string &dir, const std::string &name);

} // namespace tkemu
