// The per-array work guard the tools share: a process that works on an array
// (creation, migration, initialisation, rebuild, resync, removal) holds the
// array's guard for as long as it works, so that no second process starts
// work on it and nobody removes it meanwhile. It is a lock file per machine,
// controller and array name in LockDirectory(); the system drops the lock
// when the holder ends, however it ends, so a killed process leaves no guard.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tkraid {

class LockFile;

// An array as the guard knows it. Names are unique on a controller, and
// unlike the array's number they stay while work moves the array in the list.
struct ArrayRef {
    int controller = 0; // index among the controllers, as `--controller` counts
    std::string name;
};

// Who holds a guard, as the holder wrote it.
struct WorkHolder {
    unsigned long pid = 0; // 0 when the holder has not written it yet
    std::string work;      // what it does: "rebuilding", ...
    // "process 1234 (rebuilding)", or "another process".
    std::string Text() const;
};

class WorkGuard {
public:
    // Takes the guard for `work` without waiting; nullopt when another
    // process (or another guard in this one) holds it, with `holder` filled.
    // Throws Failure when the lock file cannot be used.
    static std::optional<WorkGuard> TryAcquire(const ArrayRef &array, const std::string &work,
                                               WorkHolder *holder);

    WorkGuard(WorkGuard &&) noexcept;
    WorkGuard &operator=(WorkGuard &&) noexcept;
    ~WorkGuard();

private:
    explicit WorkGuard(std::unique_ptr<LockFile> lock);
    std::unique_ptr<LockFile> lock_;
};

// The holder of the array's guard now, or nullopt when nobody works on it.
std::optional<WorkHolder> ReadWorkHolder(const ArrayRef &array);

// For commands: takes the guard, or throws Failure saying that `label`
// ("array 0 \"data\"") is being worked on and by whom.
WorkGuard GuardWork(const ArrayRef &array, const std::string &work, const std::string &label);

// The lock file of an array (shown in messages and used by tests).
std::string GuardPath(const ArrayRef &array);

// The lock file that keeps one monitor per machine. Throws Failure.
std::string MonitorLockPath();

} // namespace tkraid
