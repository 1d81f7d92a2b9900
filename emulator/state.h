// Run-time state of the emulated machine shared by every process: one lock
// per controller, and a small mapped file with the injected faults and the
// last disk set that the bus-change command reported.
#pragma once

#include <cstdint>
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

struct StateFile {
    char magic[8];
    uint32_t version;
    uint32_t size;
    ControllerState controllers[32];
    // One robust, process-shared mutex per controller: taking it is a memory
    // operation, not a system call, and a holder killed mid-command releases it.
    pthread_mutex_t controllerLocks[32];
};

// The mapped state file of a machine (machine dir/.tkemu-state). Stores into
// it are plain memory stores on a shared mapping: they survive the process.
class MachineState {
public:
    static MachineState *Open(const std::string &dir, std::string *error);
    ControllerState &Controller(int port) { return file_->controllers[port & 31]; }
    pthread_mutex_t &ControllerMutex(int port) { return file_->controllerLocks[port & 31]; }

private:
    StateFile *file_ = nullptr;
};

// Serialises the commands of one controller across threads and processes.
class ControllerLock {
public:
    ControllerLock(const std::string &dir, int port);
    ~ControllerLock();
    bool Lock();
    void Unlock();
    // Serialises the threads of this process only.
    std::mutex &ThreadMutex() { return *mutex_; }

private:
    std::mutex *mutex_;
    std::string dir_;
    int port_;
    MachineState *state_ = nullptr; // mapped at the first Lock()
};

// Holds a ControllerLock for a scope.
class LockScope {
public:
    explicit LockScope(ControllerLock &lock) : lock_(lock), held_(lock.Lock()) {}
    ~LockScope() {
        if (held_)
            lock_.Unlock();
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
