/*
 * Turns an array into a lock file name, then takes, reads or reports the lock on that file.
 * GuardPath hashes machine, controller and array name, so separate processes reach the same file
 * without talking to each other. TryAcquire locks it and writes the process id and the work as two
 * lines, which ParseHolder reads back for whoever finds the lock busy. GuardWork builds on
 * TryAcquire and turns a busy guard into a Failure.
 */
#include "work_guard.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "console.h"
#include "failure.h"
#include "lock_file.h"

namespace tkraid {

namespace {

// The machine the library reads, so that two emulated machines never share guards.
std::string MachineIdentity() {
    const char *machine = std::getenv("TKRAID_MACHINE");
    if (!machine || !*machine) {
        return "";
    }
    std::error_code ignored;
    // Different spellings of one existing path have to give one identity, or two processes would
    // lock different files for the same array. On an error the result is empty and the variable's
    // text is used as it stands.
    const auto path = std::filesystem::weakly_canonical(machine, ignored);
    return path.empty() ? machine : path.string();
}

std::uint64_t Fnv1a(const std::string &text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Reads back what TryAcquire wrote. In "1234\nrebuilding\n" the newlines are at 4 and 15, so the
// work is the 15 - 4 - 1 = 10 characters from position 5. Empty text gives pid 0, which Text()
// words as "another process".
WorkHolder ParseHolder(const std::string &text) {
    WorkHolder holder;
    const auto newline = text.find('\n');
    holder.pid = std::strtoul(text.substr(0, newline).c_str(), nullptr, 10);
    if (newline != std::string::npos) {
        holder.work = text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1);
    }
    return holder;
}

} // namespace

std::string WorkHolder::Text() const {
    if (pid == 0) {
        return "another process";
    }
    return work.empty() ? fmt::format("process {}", pid)
                        : fmt::format("process {} ({})", pid, work);
}

std::string GuardPath(const ArrayRef &array) {
    std::string error;
    const std::string folder = LockDirectory(&error);
    if (folder.empty()) {
        throw Failure(fmt::format("cannot keep the work guard: {}.", error));
    }
    const std::string key =
        fmt::format("{}\n{}\n{}", MachineIdentity(), array.controller, array.name);
    return fmt::format("{}/array-{:016x}.lock", folder, Fnv1a(key));
}

std::string MonitorLockPath() {
    std::string error;
    const std::string folder = LockDirectory(&error);
    if (folder.empty()) {
        throw Failure(fmt::format("cannot keep the monitor's lock: {}.", error));
    }
    return fmt::format("{}/monitor-{:016x}.lock", folder, Fnv1a(MachineIdentity()));
}

WorkGuard::WorkGuard(std::unique_ptr<LockFile> lock) : lock_(std::move(lock)) {}
WorkGuard::WorkGuard(WorkGuard &&) noexcept = default;
WorkGuard &WorkGuard::operator=(WorkGuard &&) noexcept = default;
WorkGuard::~WorkGuard() = default;

std::optional<WorkGuard> WorkGuard::TryAcquire(const ArrayRef &array, const std::string &work,
                                               WorkHolder *holder) {
    const std::string path = GuardPath(array);
    std::unique_ptr<LockFile> lock;
    std::string error;
    switch (TryLockFile(path, &lock, &error)) {
    case LockResult::Taken:
        // The text can only follow the lock, so a process that finds the guard busy in between
        // cannot read this pid yet.
        lock->WriteText(fmt::format("{}\n{}\n", ProcessId(), work));
        return WorkGuard(std::move(lock));
    case LockResult::Busy:
        if (holder) {
            *holder = ParseHolder(ReadLockText(path));
        }
        return std::nullopt;
    case LockResult::Failed:
        break;
    }
    throw Failure(fmt::format("cannot keep the work guard: {}.", error));
}

std::optional<WorkHolder> ReadWorkHolder(const ArrayRef &array) {
    const std::string path = GuardPath(array);
    // The lock decides whether there is a holder; text found in the file proves nothing by itself.
    if (LockFileHeld(path).value_or(false)) {
        return ParseHolder(ReadLockText(path));
    }
    return std::nullopt;
}

WorkGuard GuardWork(const ArrayRef &array, const std::string &work, const std::string &label) {
    WorkHolder holder;
    if (auto guard = WorkGuard::TryAcquire(array, work, &holder)) {
        // A WorkGuard can be moved but not copied. The caller has to keep the returned object for
        // as long as the work lasts.
        return std::move(*guard);
    }
    throw Failure(fmt::format("{} is being worked on by {}; wait until it ends (`tkraid watch`) "
                              "or stop that process first.",
                              label, holder.Text()));
}

} // namespace tkraid
