#include "state.h"

#include "files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tkemu {

static const char kStateMagic[8] = {'T', 'K', 'E', 'M', 'U', 'S', 'T', '1'};

static bool Fail(const std::string &path, std::string *error) {
    if (error)
        *error = path + ": " + std::strerror(errno);
    return false;
}

static void InitControllerLocks(StateFile *file) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    for (pthread_mutex_t &mutex : file->controllerLocks)
        pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// A new or foreign file starts empty: the lab and the controller see the same
// zeroed tables. The caller holds the file's lock, so no process initialises
// the locks while another already uses them.
static void InitStateIfNew(StateFile *file) {
    if (std::memcmp(file->magic, kStateMagic, 8) == 0 && file->size == sizeof(StateFile))
        return;
    std::memset(file, 0, sizeof(StateFile));
    file->version = 2;
    file->size = sizeof(StateFile);
    InitControllerLocks(file);
    std::memcpy(file->magic, kStateMagic, 8);
}

static bool MapState(const std::string &path, StateFile **out, std::string *error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return Fail(path, error);
    int rc;
    do
        rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    off_t size = ::lseek(fd, 0, SEEK_END);
    void *map = MAP_FAILED;
    if (rc == 0 && (size >= static_cast<off_t>(sizeof(StateFile)) ||
                    ::ftruncate(fd, static_cast<off_t>(sizeof(StateFile))) == 0))
        map = ::mmap(nullptr, sizeof(StateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        Fail(path, error);
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return false;
    }
    InitStateIfNew(static_cast<StateFile *>(map));
    // The mapping keeps the open file alive, so closing alone would not
    // release the lock.
    ::flock(fd, LOCK_UN);
    ::close(fd);
    *out = static_cast<StateFile *>(map);
    return true;
}

MachineState *MachineState::Open(const std::string &dir, std::string *error) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<MachineState>> open;
    std::lock_guard<std::mutex> hold(mutex);
    auto &slot = open[dir];
    if (slot)
        return slot.get();
    auto state = std::make_unique<MachineState>();
    if (!MapState(JoinPath(dir, ".tkemu-state"), &state->file_, error))
        return nullptr;
    slot = std::move(state);
    return slot.get();
}

static std::mutex *ProcessMutex(const std::string &key) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::lock_guard<std::mutex> hold(guard);
    auto &mutex = mutexes[key];
    if (!mutex)
        mutex = std::make_unique<std::mutex>();
    return mutex.get();
}

ControllerLock::ControllerLock(const std::string &dir, int port)
    : mutex_(ProcessMutex(JoinPath(dir, ".tkemu-lock-" + std::to_string(port)))), dir_(dir),
      port_(port) {}

ControllerLock::~ControllerLock() = default;

bool ControllerLock::Lock() {
    mutex_->lock();
    if (state_ == nullptr)
        state_ = MachineState::Open(dir_, nullptr);
    if (state_ == nullptr) {
        mutex_->unlock();
        return false;
    }
    pthread_mutex_t &shared = state_->ControllerMutex(port_);
    int rc = pthread_mutex_lock(&shared);
    // The last holder died mid-command. What it left on the disks is crash-safe
    // by design, so the lock is simply taken over.
    if (rc == EOWNERDEAD)
        rc = pthread_mutex_consistent(&shared);
    if (rc != 0) {
        mutex_->unlock();
        return false;
    }
    return true;
}

void ControllerLock::Unlock() {
    pthread_mutex_unlock(&state_->ControllerMutex(port_));
    mutex_->unlock();
}

bool FaultFires(ControllerState &state, uint32_t code) {
    for (auto &fault : state.faults) {
        if (fault.code != code)
            continue;
        if (fault.remaining > 0) {
            --fault.remaining;
            return false;
        }
        fault.code = 0;
        return true;
    }
    return false;
}

bool FaultArmed(ControllerState &state, uint32_t code) {
    for (auto &fault : state.faults)
        if (std::atomic_ref<uint32_t>(fault.code).load(std::memory_order_relaxed) == code)
            return true;
    return false;
}

bool ArmFault(const std::string &dir, const std::vector<int> &ports, uint32_t code, uint32_t after,
              std::string *error) {
    MachineState *state = MachineState::Open(dir, error);
    if (!state)
        return false;
    for (int port : ports) {
        ControllerLock lock(dir, port);
        LockScope hold(lock);
        ControllerState &controller = state->Controller(port);
        FaultEntry *free = nullptr;
        for (auto &fault : controller.faults)
            if (fault.code == code || (!free && fault.code == 0))
                free = &fault;
        if (!free) {
            if (error)
                *error = "too many armed faults";
            return false;
        }
        free->code = code;
        free->remaining = after;
    }
    return true;
}

} // namespace tkemu
