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

static bool MapState(const std::string &path, StateFile **out, std::string *error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    // Growing the file is harmless when another process does it at once.
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < static_cast<off_t>(sizeof(StateFile)) &&
        ::ftruncate(fd, static_cast<off_t>(sizeof(StateFile))) != 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    void *map = ::mmap(nullptr, sizeof(StateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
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
    StateFile *file = state->file_;
    if (std::memcmp(file->magic, kStateMagic, 8) != 0 || file->size != sizeof(StateFile)) {
        // A new or foreign file starts empty; the lab and the controller see
        // the same zeroed tables.
        std::memset(file, 0, sizeof(StateFile));
        file->version = 1;
        file->size = sizeof(StateFile);
        std::memcpy(file->magic, kStateMagic, 8);
    }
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
    : path_(JoinPath(dir, ".tkemu-lock-" + std::to_string(port))) {
    mutex_ = ProcessMutex(path_);
}

ControllerLock::~ControllerLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool ControllerLock::Lock() {
    mutex_->lock();
    if (fd_ < 0)
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int rc = -1;
    if (fd_ >= 0)
        do
            rc = ::flock(fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        mutex_->unlock();
        return false;
    }
    return true;
}

void ControllerLock::Unlock() {
    ::flock(fd_, LOCK_UN);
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
