#include "state.h"

#include "command_names.h"
#include "files.h"
#include "mapping_guard.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace tkemu {

namespace {

const char kStateMagic[8] = {'T', 'K', 'E', 'M', 'U', 'S', 'T', '1'};
constexpr uint32_t kStateVersion = 3;

std::string Errno(const std::string &path) {
    return path + ": " + std::strerror(errno);
}

bool Valid(const StateFile *file) {
    return std::memcmp(file->magic, kStateMagic, 8) == 0 && file->version == kStateVersion &&
           file->size == sizeof(StateFile);
}

void InitControllerLocks(StateFile *file) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    for (pthread_mutex_t &mutex : file->controllerLocks) {
        pthread_mutex_init(&mutex, &attributes);
    }
    pthread_mutexattr_destroy(&attributes);
}

int FlockRetrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// The process ids with a flock on the directory, and their names, from
// /proc/locks: "1: FLOCK  ADVISORY  READ 1234 08:01:5678 0 EOF".
std::string ProcessesLocking(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) {
        return "";
    }
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line, list;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid, file;
        fields >> number >> kind >> advisory >> mode >> pid >> file;
        if (kind != "FLOCK" || file != id || std::to_string(::getpid()) == pid) {
            continue;
        }
        std::string name;
        std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
        list += (list.empty() ? "" : ", ") + pid + (name.empty() ? "" : " (" + name + ")");
    }
    return list;
}

// The state file of a fresh machine, or one made anew: written whole (so
// that no store into it can meet a full file system later), its locks made,
// then renamed into place. The caller holds the directory exclusively.
bool CreateStateFile(const std::string &path, std::string *error) {
    const std::string temp = path + ".new." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return *error = Errno(temp), false;
    }
    std::vector<char> zeros(sizeof(StateFile), 0);
    bool ok = ::pwrite(fd, zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size());
    void *map = MAP_FAILED;
    if (ok) {
        map = ::mmap(nullptr, sizeof(StateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (!ok || map == MAP_FAILED) {
        *error = Errno(path);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    auto *file = static_cast<StateFile *>(map);
    file->version = kStateVersion;
    file->size = sizeof(StateFile);
    InitControllerLocks(file);
    std::memcpy(file->magic, kStateMagic, 8);
    ::munmap(map, sizeof(StateFile));
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        *error = Errno(path);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Maps the state file as it stands; null when it is missing, of another
// size or not a state file of this version.
StateFile *MapExisting(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    void *map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(StateFile))) {
        map = ::mmap(nullptr, sizeof(StateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    if (Valid(static_cast<StateFile *>(map))) {
        return static_cast<StateFile *>(map);
    }
    ::munmap(map, sizeof(StateFile));
    return nullptr;
}

} // namespace

// Opening a machine's state under the directory lock: shared to use the file
// as it is, exclusive (no other process using the machine) to make it.
class StateMapper {
public:
    static bool Map(const std::string &dir, MachineState *state, std::string *error) {
        const std::string path = JoinPath(dir, ".tkemu-state");
        state->dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (state->dirFd_ < 0 || FlockRetrying(state->dirFd_, LOCK_SH) != 0) {
            return *error = Errno(dir), false;
        }
        std::minstd_rand random(static_cast<unsigned>(::getpid()));
        // Fresh processes can each keep the others from the exclusive lock
        // for a moment, so each waits holding no lock at all (waiting with the
        // shared one kept every other from making the file); one still there
        // after a tenth of a second is a process using the file that was
        // removed or damaged.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if ((state->file_ = MapExisting(path))) {
                return true;
            }
            if (MakeAnew(state->dirFd_, path, error)) {
                continue;
            }
            if (!error->empty()) {
                return false;
            }
            FlockRetrying(state->dirFd_, LOCK_UN);
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 10));
            if (FlockRetrying(state->dirFd_, LOCK_SH) != 0) {
                return *error = Errno(dir), false;
            }
        }
        *error = path + " is missing or damaged while other processes use the machine (" +
                 ProcessesLocking(state->dirFd_) +
                 "); it is made anew once they have ended, and nothing is done until then";
        FlockRetrying(state->dirFd_, LOCK_UN); // this process uses nothing of the machine
        return false;
    }

private:
    // Makes the file when no other process uses the machine. True when
    // made; false with `error` empty when another process holds the
    // directory. Returns holding the directory shared again.
    static bool MakeAnew(int dirFd, const std::string &path, std::string *error) {
        error->clear();
        FlockRetrying(dirFd, LOCK_UN);
        if (FlockRetrying(dirFd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                *error = Errno(path);
            }
            FlockRetrying(dirFd, LOCK_SH);
            return false;
        }
        StateFile *made = MapExisting(path);
        bool ok = made || CreateStateFile(path, error);
        if (made) {
            ::munmap(made, sizeof(StateFile));
        }
        FlockRetrying(dirFd, LOCK_SH);
        return ok;
    }
};

MachineState::~MachineState() {
    UnguardMapping(guard_);
    if (file_) {
        ::munmap(file_, sizeof(StateFile));
    }
    if (dirFd_ >= 0) {
        ::close(dirFd_);
    }
}

bool MachineState::Lost() const {
    return MappingLost(guard_);
}

std::shared_ptr<MachineState> MachineState::Open(const std::string &dir, std::string *error) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<MachineState>> open;
    std::lock_guard<std::mutex> hold(mutex);
    auto &slot = open[dir];
    if (auto state = slot.lock()) {
        return state;
    }
    auto state = std::make_shared<MachineState>();
    std::string why;
    if (!StateMapper::Map(dir, state.get(), &why)) {
        if (error) {
            *error = why;
        }
        return nullptr;
    }
    state->guard_ = GuardMapping(state->file_, sizeof(StateFile));
    slot = state;
    return state;
}

namespace {

std::timed_mutex *ProcessMutex(const std::string &key) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::timed_mutex>> mutexes;
    std::lock_guard<std::mutex> hold(guard);
    auto &mutex = mutexes[key];
    if (!mutex) {
        mutex = std::make_unique<std::timed_mutex>();
    }
    return mutex.get();
}

std::atomic<int32_t> gPid{0};

// getpid is a system call: the id is kept, and taken again in a forked child.
int32_t OwnPid() {
    int32_t pid = gPid.load(std::memory_order_relaxed);
    if (pid != 0) {
        return pid;
    }
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { gPid.store(0); }); });
    pid = static_cast<int32_t>(::getpid());
    gPid.store(pid, std::memory_order_relaxed);
    return pid;
}

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now); // answered in user space, no system call
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string ProcessName(int32_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name.empty() ? "" : " (" + name + ")";
}

// "process 1234 (tkraid) has held it for 12 s, in CopyMemberBlocks on array 0"
std::string DescribeHolder(const LockHolder &holder) {
    const int32_t pid = std::atomic_ref<const int32_t>(holder.pid).load();
    if (pid == 0) {
        return "another thread or process holds it";
    }
    const long long seconds = (MonotonicNs() - holder.sinceNs) / 1000000000;
    const char *name = CommandName(holder.code);
    std::string doing =
        holder.code == 0 ? "outside a driver command (the lab, or a mounted volume)"
        : name           ? std::string("in ") + name + " on array " + std::to_string(holder.arrayId)
                         : "in command " + std::to_string(holder.code);
    return "process " + std::to_string(pid) + ProcessName(pid) + " has held it for " +
           std::to_string(seconds) + " s, " + doing;
}

} // namespace

ControllerLock::ControllerLock(const std::string &dir, int port)
    : mutex_(ProcessMutex(JoinPath(dir, ".tkemu-lock-" + std::to_string(port)))), dir_(dir),
      port_(port) {}

ControllerLock::~ControllerLock() = default;

// The shared mutex: a free one is taken at once, without a system call; a
// held one is waited for until the deadline.
bool ControllerLock::LockShared(std::chrono::steady_clock::time_point deadline, std::string *why) {
    pthread_mutex_t &shared = state_->ControllerMutex(port_);
    int rc = pthread_mutex_trylock(&shared);
    if (rc == EBUSY) {
        // The steady clock is CLOCK_MONOTONIC.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                .count();
        const timespec until{static_cast<time_t>(ns / 1000000000),
                             static_cast<long>(ns % 1000000000)};
        do {
            rc = pthread_mutex_clocklock(&shared, CLOCK_MONOTONIC, &until);
        } while (rc == EINTR);
    }
    // The last holder died mid-command. What it left on the disks is crash-safe
    // by design, so the lock is simply taken over.
    if (rc == EOWNERDEAD) {
        rc = pthread_mutex_consistent(&shared);
    }
    if (rc == ETIMEDOUT && why) {
        *why = DescribeHolder(state_->Holder(port_));
    } else if (rc != 0 && why) {
        *why = std::string("the lock failed: ") + std::strerror(rc);
    }
    return rc == 0;
}

bool ControllerLock::Lock(uint32_t code, uint32_t arrayId, std::chrono::milliseconds wait,
                          std::string *why) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (!mutex_->try_lock() && !mutex_->try_lock_until(deadline)) {
        return Failed("another thread of this process holds it", why);
    }
    std::string reason;
    if (!state_) {
        state_ = MachineState::Open(dir_, &reason);
    }
    if (state_ && !state_->Lost() && LockShared(deadline, &reason)) {
        // Taking it may have been what found the file shortened.
        if (!state_->Lost()) {
            LockHolder &holder = state_->Holder(port_);
            holder.code = code;
            holder.arrayId = arrayId;
            holder.sinceNs = MonotonicNs();
            std::atomic_ref<int32_t>(holder.pid).store(OwnPid());
            return true;
        }
        pthread_mutex_unlock(&state_->ControllerMutex(port_));
    }
    if (state_ && state_->Lost()) {
        reason = JoinPath(dir_, ".tkemu-state") + " was shortened under this process";
    }
    mutex_->unlock();
    return Failed(reason, why);
}

bool ControllerLock::Failed(const std::string &reason, std::string *why) const {
    if (why) {
        *why =
            "controller " + std::to_string(port_) + " of " + dir_ + " is not available: " + reason;
    }
    return false;
}

void ControllerLock::Unlock() {
    LockHolder &holder = state_->Holder(port_);
    std::atomic_ref<int32_t>(holder.pid).store(0);
    holder.code = holder.arrayId = 0;
    holder.sinceNs = 0;
    pthread_mutex_unlock(&state_->ControllerMutex(port_));
    mutex_->unlock();
}

bool FaultFires(ControllerState &state, uint32_t code) {
    for (auto &fault : state.faults) {
        if (fault.code != code) {
            continue;
        }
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
    for (auto &fault : state.faults) {
        if (std::atomic_ref<uint32_t>(fault.code).load(std::memory_order_relaxed) == code) {
            return true;
        }
    }
    return false;
}

bool ArmFault(const std::string &dir, const std::vector<int> &ports, uint32_t code, uint32_t after,
              std::string *error) {
    std::shared_ptr<MachineState> state = MachineState::Open(dir, error);
    if (!state) {
        return false;
    }
    for (int port : ports) {
        ControllerLock lock(dir, port);
        LockScope hold(lock, 0, 0, kWorkLockWait, error);
        if (!hold.Held()) {
            return false;
        }
        ControllerState &controller = state->Controller(port);
        FaultEntry *free = nullptr;
        for (auto &fault : controller.faults) {
            if (fault.code == code || (!free && fault.code == 0)) {
                free = &fault;
            }
        }
        if (!free) {
            if (error) {
                *error = "too many armed faults";
            }
            return false;
        }
        free->code = code;
        free->remaining = after;
    }
    return true;
}

} // namespace tkemu
