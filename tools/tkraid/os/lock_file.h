// An exclusive lock on a file that the operating system drops when the
// holding process ends, however it ends, and a test for one held by another
// open of the file (in this process or another). The file's bytes stay
// readable while it is locked: they tell who holds it. One implementation
// file per operating system.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tkraid {

class LockFile {
public:
    virtual ~LockFile() = default;
    // Replaces the file's text (what the holder tells the others).
    virtual bool WriteText(const std::string &text) = 0;
};

enum class LockResult { Taken, Busy, Failed };

// Opens (creating) `path` and takes its lock without waiting. `error` is set on Failed.
LockResult TryLockFile(const std::string &path, std::unique_ptr<LockFile> *lock,
                       std::string *error);

// Whether another open of `path` holds its lock; nullopt when the file does not exist.
std::optional<bool> LockFileHeld(const std::string &path);

// The file's text, or "" when it cannot be read.
std::string ReadLockText(const std::string &path);

// The folder for the tools' lock files, created when missing; "" with `error` set when none can be
// used.
std::string LockDirectory(std::string *error);

} // namespace tkraid
