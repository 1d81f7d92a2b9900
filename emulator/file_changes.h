// Changes to the files of a machine directory as the kernel reports them
// (inotify), for every reader in the process: a reader that finds the same
// count as at its last check knows that the file was neither written,
// replaced nor removed since, and skips its own look at the file. Asking
// costs one cheap system call per process and call, however many files and
// directories are watched, where a stat of each file costs a file-system
// lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tkemu {

// A count that changes whenever `name` in directory `dir` is written,
// truncated, created, replaced by a rename or removed, or the directory itself
// is moved or removed; every event that happened before the call is counted.
// nullopt when no watch can be had (the caller then checks the file itself).
// Counts never repeat within the process, also across a fork.
std::optional<uint64_t> FileChanges(const std::string &dir, const std::string &name);

} // namespace tkemu
