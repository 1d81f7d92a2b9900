// Run-time state of the emulated machine shared by every process: one lock
// per controller, and a small mapped file with the injected faults and the
// last disk set that the bus-change command reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace tkemu {

constexpr int kMaxFaults = 16;

struct FaultEntry {
    uint32_t code;      // driver command code, 0 = unused
    uint32_t remaining; // commands of that code that still succeed
};

struct ControllerState {
    uint32_t busSeen;     // 1 once a disk set was recorded
    uint32_t busMask;     // present disks then
    uint64_t busIdentity; // hash of their images and serials
    FaultEntry faults[kMaxFaults];
};

// Who holds a controller's lock, for the message of a process that gives up
// waiting for it. Written by the holder after taking the lock.
struct LockHolder {
    int32_t pid;      // 0 while the lock is free
    uint32_t code;    // driver command carried out, 0 work outside one (lab, volume)
    int64_t sinceNs;  // CLOCK_MONOTONIC when taken
    uint32_t arrayId; // the command's array byte
    uint32_t reserved;
};

struct StateFile {
    char magic[8];
    uint32_t version;
    uint32_t size;
    ControllerState controllers[32];
    LockHolder holders[32];
    // One robust, process-shared mutex per controller: taking it is a memory
    // operation, not a system call, and a holder killed mid-command releases it.
    pthread_mutex_t controllerLocks[32];
};

// How long a command waits for a controller held by another process before
// it fails: listings briefly, work that changes the disks longer.
constexpr std::chrono::milliseconds kListingLockWait{5000};
constexpr std::chrono::milliseconds kWorkLockWait{30000};

// The mapped state file of a machine (machine dir/.tkemu-state). Stores into
// it are plain memory stores on a shared mapping: they survive the process.
// Every process that maps it holds a shared flock on the machine directory
// for as long as it lives, and the file is made or made anew only under an
// exclusive one: a removed or damaged file is never replaced while any
// process may still hold a lock in the old one.
class MachineState {
public:
    // The state of machine `dir`, shared by every user in the process; the
    // file stays mapped and the directory locked while one holds it.
    static std::shared_ptr<MachineState> Open(const std::string &dir, std::string *error);
    ~MachineState();
    ControllerState &Controller(int port) { return file_->controllers[port & 31]; }
    pthread_mutex_t &ControllerMutex(int port) { return file_->controllerLocks[port & 31]; }
    LockHolder &Holder(int port) { return file_->holders[port & 31]; }
    // The file was shortened under the mapping: nothing in it can be trusted.
    bool Lost() const;

private:
    StateFile *file_ = nullptr;
    int guard_ = -1;
    int dirFd_ = -1; // holds the shared flock of the machine directory
    friend class StateMapper;
};

// Serialises the commands of one controller across threads and processes.
class ControllerLock {
public:
    ControllerLock(const std::string &dir, int port);
    ~ControllerLock();
    // Takes the lock for driver command `code` (0: other work) on
    // array `arrayId`, waiting at most `wait`. False with the reason in
    // `why`: who holds it and what it does, or what is wrong with the state.
    bool Lock(uint32_t code = 0, uint32_t arrayId = 0,
              std::chrono::milliseconds wait = kWorkLockWait, std::string *why = nullptr);
    void Unlock();
    // Serialises the threads of this process only.
    std::timed_mutex &ThreadMutex() { return *mutex_; }

private:
    bool LockShared(std::chrono::steady_clock::time_point deadline, std::string *why);
    bool Failed(const std::string &reason, std::string *why) const;
    std::timed_mutex *mutex_;
    std::string dir_;
    int port_;
    std::shared_ptr<MachineState> state_; // mapped at the first Lock()
};

// Holds a ControllerLock for a scope.
class LockScope {
public:
    explicit LockScope(ControllerLock &lock, uint32_t code = 0, uint32_t arrayId = 0,
                       std::chrono::milliseconds wait = kWorkLockWait, std::string *why = nullptr)
        : lock_(lock), held_(lock.Lock(code, arrayId, wait, why)) {}
    ~LockScope() {
        if (held_) {
            lock_.Unlock();
        }
    }
    bool Held() const { return held_; }

private:
    ControllerLock &lock_;
    bool held_;
};

// Arms a fault: the command `code` succeeds `after` more times on each of the
// controllers `ports`, then fails once. Takes each controller's lock.
bool ArmFault(const std::string &dir, const std::vector<int> &ports, uint32_t code, uint32_t after,
              std::string *error);

// Consumes one arrival of `code` on a controller; true when it must fail.
bool FaultFires(ControllerState &state, uint32_t code);

// Whether a fault is armed for `code`; safe without the controller's lock.
bool FaultArmed(ControllerState &state, uint32_t code);

} // namespace tkemu
