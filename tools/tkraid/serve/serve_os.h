// What `tkraid serve` needs from the system: where its token file goes and
// how it is written, where the tkraid program is, and how a stop is asked for.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tkraid::serve {

// Root's (or the system's) state folder, else the user's.
std::filesystem::path DefaultTokenFile();

// Writes the token into a new file that only this user can read, in a
// folder only this user can change. A file already there is replaced only
// when it is a token file of ours left by a server that ended without
// removing it; anything else there is refused (Failure).
void WriteTokenFile(const std::filesystem::path &path, const std::string &token);

// The token of a running server's file; Failure when there is none.
std::string ReadTokenFile(const std::filesystem::path &path);

// Removes the token file when it still holds `token`.
void RemoveTokenFile(const std::filesystem::path &path, const std::string &token);

// The first bytes of a small file (all of a token file), "" when unreadable.
std::string ReadSmallFile(const std::filesystem::path &path);
// Whether `text` is what a token file holds: one line of 64 hex digits.
bool IsTokenText(const std::string &text);
// Per system: whether `path` is a token file a server of ours left (a plain
// file that only this user can read, holding one token line), and its removal.
bool LeftByUs(const std::filesystem::path &path);
void DeleteTokenFile(const std::filesystem::path &path);

// The running tkraid program, for the children that do the work.
std::string SelfProgram();

// Calls `stop` once when the process is asked to end (SIGINT/SIGTERM,
// Ctrl+C); the waiting ends when the returned object goes.
std::shared_ptr<void> StopOnRequest(std::function<void()> stop);

} // namespace tkraid::serve
