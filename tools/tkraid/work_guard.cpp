/*
 * Keeps two processes from working on one array by means of a lock file whose name both can
 * compute. guard_path and monitor_lock_path derive the names, and try_acquire takes an array's
 * lock and leaves a note of who holds it. work_holder reads that note without taking the lock, for
 * callers that just want to know, while guard_work takes the lock or throws with the note in its
 * message.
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
std::string machine_identity() {
    const char *machine = std::getenv("TKRAID_MACHINE");
    if (!machine || !*machine) {
        return "";
    }
    std::error_code ignored;
    // weakly_canonical also accepts a path whose last parts do not exist, so a missing file still
    // gives an identity.
    const auto path = std::filesystem::weakly_canonical(machine, ignored);
    return path.empty() ? machine : path.string();
}

std::uint64_t fnv1a(const std::string &text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        // The product wraps modulo 2^64, as unsigned arithmetic does. Processes that run side by
        // side must compute the same value, which std::hash does not promise between runs; a
        // change here would make them lock different files.
        hash *= 1099511628211ull;
    }
    return hash;
}

WorkHolder parse_holder(const std::string &text) {
    WorkHolder holder;
    const auto newline = text.find('\n');
    holder.pid = std::strtoul(text.substr(0, newline).c_str(), nullptr, 10);
    if (newline != std::string::npos) {
        // Without a second newline the count becomes larger than the text, and substr then stops
        // at its end.
        holder.work = text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1);
    }
    return holder;
}

} // namespace

std::string WorkHolder::text() const {
    if (pid == 0) {
        return "another process";
    }
    return work.empty() ? fmt::format("process {}", pid)
                        : fmt::format("process {} ({})", pid, work);
}

std::string guard_path(const ArrayRef &array) {
    std::string error;
    const std::string folder = lock_directory(&error);
    if (folder.empty()) {
        throw Failure(fmt::format("cannot keep the work guard: {}.", error));
    }
    const std::string key =
        fmt::format("{}\n{}\n{}", machine_identity(), array.controller, array.name);
    // Sixteen hex digits with leading zeros give a name of fixed length, and slashes or spaces in
    // an array name never reach the path.
    return fmt::format("{}/array-{:016x}.lock", folder, fnv1a(key));
}

std::string monitor_lock_path() {
    std::string error;
    const std::string folder = lock_directory(&error);
    if (folder.empty()) {
        throw Failure(fmt::format("cannot keep the monitor's lock: {}.", error));
    }
    // Hashes the machine alone, without controller or array, so all monitors of one machine meet
    // at one file.
    return fmt::format("{}/monitor-{:016x}.lock", folder, fnv1a(machine_identity()));
}

WorkGuard::WorkGuard(std::unique_ptr<LockFile> lock) : lock_(std::move(lock)) {}
WorkGuard::WorkGuard(WorkGuard &&) noexcept = default;
WorkGuard &WorkGuard::operator=(WorkGuard &&) noexcept = default;
// Defined here because the header only declares LockFile, and unique_ptr needs the complete type
// to destroy it.
WorkGuard::~WorkGuard() = default;

std::optional<WorkGuard> WorkGuard::try_acquire(const ArrayRef &array, const std::string &work,
                                                WorkHolder *holder) {
    const std::string path = guard_path(array);
    std::unique_ptr<LockFile> lock;
    std::string error;
    switch (try_lock_file(path, &lock, &error)) {
    case LockResult::Taken:
        lock->write_text(fmt::format("{}\n{}\n", process_id(), work));
        return WorkGuard(std::move(lock));
    case LockResult::Busy:
        // A caller that does not care who holds the guard may pass null. The note is read after
        // the failed attempt, so the holder may have changed or gone by then.
        if (holder) {
            *holder = parse_holder(read_lock_text(path));
        }
        return std::nullopt;
    case LockResult::Failed:
        break;
    }
    throw Failure(fmt::format("cannot keep the work guard: {}.", error));
}

std::optional<WorkHolder> work_holder(const ArrayRef &array) {
    const std::string path = guard_path(array);
    // The answer holds for this moment only. Code that is about to start work has to take the
    // guard instead of asking here first.
    if (lock_file_held(path).value_or(false)) {
        return parse_holder(read_lock_text(path));
    }
    return std::nullopt;
}

WorkGuard guard_work(const ArrayRef &array, const std::string &work, const std::string &label) {
    WorkHolder holder;
    if (auto guard = WorkGuard::try_acquire(array, work, &holder)) {
        return std::move(*guard);
    }
    // The label starts the sentence, so it has to read as its subject, as in "array 0 is being
    // worked on by process 1234 (rebuilding)".
    throw Failure(fmt::format("{} is being worked on by {}; wait until it ends (`tkraid watch`) "
                              "or stop that process first.",
                              label, holder.text()));
}

} // namespace tkraid
