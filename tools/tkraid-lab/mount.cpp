// The mount over libfuse3's path-based interface. Every request takes the
// controller lock for its own short while, so commands from other processes
// (a rebuild, a creation) go on between requests. One thread takes the
// requests and serves them while the controller is free; a request that finds
// it held hands the taking of new requests to another thread before it waits,
// so each request waits on its own clock (reads 5 s, writes 30 s), not behind
// the ones queued before it. Lookups and listings never wait: while the
// controller is busy they answer from the last list of volumes read.
#define FUSE_USE_VERSION 35
#include "mount.h"

#include <fuse.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace lab {
namespace {

constexpr uint32_t kMaxSectorsPerCall = 2048; // 1 MiB, the largest request asked for

// What a handle remembers from its opening. Requests are bounded by this size and sent to this
// identity, so a name that later belongs to another volume does not redirect an open file.
struct OpenFile {
    tkemu::VolumeId id;
    uint64_t sectors = 0;
    bool gone = false; // once gone, a handle never serves again
};

constexpr unsigned kServingThreads = 64;
// How long the thread taking requests goes on asking for the next one before
// it sleeps.
constexpr std::chrono::microseconds kEagerWait{
    50}; // more than the requests the kernel queues at once

// The threads that serve the session. One takes requests (blocked in the read
// of /dev/fuse) and serves each itself; the others stand by off the device,
// so a request costs no thread switch. A thread about to wait for a busy
// controller makes another one take requests in its place (a standby one, or
// a new one up to kServingThreads); once done it stands by.
class ServingPool {
public:
    explicit ServingPool(struct fuse_session *session) : session_(session) {
        const int fd = fuse_session_fd(session_);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // Serves until the session ends; 0 or the error that ended it.
    int Run() {
        Work();
        std::vector<std::thread> started;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            started.swap(threads_);
        }
        for (std::thread &thread : started) {
            thread.join();
        }
        return result_;
    }
    // Called by a request before it waits for the controller.
    void AnotherTakesRequests() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stop_ || taking_ > 0) {
            return;
        }
        if (standing_ > 0) {
            wake_.notify_one();
        } else if (threads_.size() + 1 < kServingThreads) {
            threads_.emplace_back([this] { Work(); });
        }
    }

private:
    void Work() {
        struct fuse_buf buffer {};
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stop_) {
            if (fuse_session_exited(session_)) {
                Stop(hold);
                break;
            }
            if (taking_ > 0) {
                // Woken to take requests, or now and then to see whether a
                // signal ended the session while another thread reads.
                ++standing_;
                wake_.wait_for(hold, std::chrono::milliseconds(200));
                --standing_;
                continue;
            }
            ++taking_;
            hold.unlock();
            const int got = Receive(&buffer);
            hold.lock();
            --taking_;
            if (got == -EINTR && !fuse_session_exited(session_)) {
                continue;
            }
            if (got <= 0 || fuse_session_exited(session_)) {
                stop_ = true;
                result_ = got < 0 && got != -EINTR ? got : 0;
                wake_.notify_all();
                break;
            }
            hold.unlock();
            fuse_session_process_buf(session_, &buffer);
            hold.lock();
        }
        hold.unlock();
        std::free(buffer.mem);
    }

    // The next request. A client that waits for each answer (a loop device,
    // a file system's reads) sends its next one within microseconds, so the
    // taker asks the non-blocking device again for a short while after each
    // request before it sleeps in poll: a sleeping reader must first be
    // woken, which costs more than the request itself.
    int Receive(struct fuse_buf *buffer) {
        const int fd = fuse_session_fd(session_);
        for (;;) {
            const int got = fuse_session_receive_buf(session_, buffer);
            if (got != -EAGAIN) {
                lastServed_ = std::chrono::steady_clock::now();
                return got;
            }
            if (std::chrono::steady_clock::now() - lastServed_ < kEagerWait) {
                continue;
            }
            struct pollfd ready {
                fd, POLLIN, 0
            };
            if (::poll(&ready, 1, -1) < 0) {
                return -errno;
            }
            lastServed_ = std::chrono::steady_clock::now();
        }
    }

    // The session was ended by a signal that another thread took: the thread
    // reading the device is freed by unmounting, which ends its read.
    void Stop(std::unique_lock<std::mutex> &hold) {
        stop_ = true;
        wake_.notify_all();
        if (taking_ > 0) {
            hold.unlock();
            fuse_session_unmount(session_);
            hold.lock();
        }
    }

    struct fuse_session *session_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> threads_; // started besides the first
    unsigned taking_ = 0;              // threads reading the device
    unsigned standing_ = 0;            // threads waiting to be woken
    bool stop_ = false;
    int result_ = 0;
    std::chrono::steady_clock::time_point lastServed_{}; // by the taking thread
};

struct Served {
    tkemu::LiveVolumes volumes;          // serialised by the controller lock
    std::mutex mutex;                    // guards what follows
    std::map<std::string, ino_t> inodes; // by volume identity, stable while mounted
    std::map<uint64_t, OpenFile> files;  // by file handle
    uint64_t nextHandle = 1;
    std::vector<tkemu::VolumeEntry> lastList; // the volumes as last read
    bool listed = false;
    ServingPool *pool = nullptr;
    Served(const std::string &dir, int port) : volumes(dir, port) {}
};

// Usable only inside a libfuse callback, where fuse_get_context() describes the running mount.
Served &State() {
    return *static_cast<Served *>(fuse_get_context()->private_data);
}

// A nonzero uid marks an array. A plain disk is keyed by number and image together, so a different
// image under the same number gets a new inode; the leading word keeps the two kinds apart.
std::string IdentityKey(const tkemu::VolumeId &id) {
    return id.uid ? "array " + std::to_string(id.uid)
                  : "disk " + std::to_string(id.disk) + " " + id.image;
}

ino_t InodeOf(Served &s, const tkemu::VolumeId &id) {
    std::lock_guard<std::mutex> hold(s.mutex);
    auto [it, added] = s.inodes.emplace(IdentityKey(id), 0);
    if (added) {
        it->second = static_cast<ino_t>(s.inodes.size() + 1); // 1 is the directory
    }
    return it->second;
}

// The volumes now, or, while the controller is busy, as last read; 0 or a
// negative errno (EAGAIN when they were never read).
int ListVolumes(Served &s, std::vector<tkemu::VolumeEntry> *list) {
    if (s.volumes.List(list, std::chrono::milliseconds(0))) {
        std::lock_guard<std::mutex> hold(s.mutex);
        s.lastList = *list;
        s.listed = true;
        return 0;
    }
    std::lock_guard<std::mutex> hold(s.mutex);
    *list = s.lastList;
    return s.listed ? 0 : -EAGAIN;
}

// The volume the path names; 0, -ENOENT when there is none, or the error of
// the listing.
int FindVolume(Served &s, const char *path, tkemu::VolumeEntry *out) {
    if (path[0] != '/') {
        return -ENOENT;
    }
    std::vector<tkemu::VolumeEntry> list;
    if (int e = ListVolumes(s, &list)) {
        return e;
    }
    for (const tkemu::VolumeEntry &entry : list) {
        if (VolumeFileName(entry) == path + 1) {
            *out = entry;
            return 0;
        }
    }
    return -ENOENT;
}

void FillFile(Served &s, const tkemu::VolumeEntry &entry, struct stat *st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = InodeOf(s, entry.id);
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_size = static_cast<off_t>(entry.sectors * tkemu::kSector);
    st->st_blksize = 4096;
    // st_blocks counts units of 512 bytes whatever st_blksize says, so the sector count fits
    // unchanged.
    st->st_blocks = static_cast<blkcnt_t>(entry.sectors);
}

int GetAttr(const char *path, struct stat *st, struct fuse_file_info *) {
    Served &s = State();
    if (std::strcmp(path, "/") == 0) {
        std::memset(st, 0, sizeof *st);
        st->st_ino = 1;
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        st->st_uid = ::getuid();
        st->st_gid = ::getgid();
        return 0;
    }
    tkemu::VolumeEntry entry;
    if (int e = FindVolume(s, path, &entry)) {
        return e;
    }
    FillFile(s, entry, st);
    return 0;
}

int ReadDir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
            enum fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    Served &s = State();
    std::vector<tkemu::VolumeEntry> list;
    if (int e = ListVolumes(s, &list)) {
        return e;
    }
    fill(buffer, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buffer, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (const tkemu::VolumeEntry &entry : list) {
        struct stat st;
        FillFile(s, entry, &st);
        fill(buffer, VolumeFileName(entry).c_str(), &st, 0, FUSE_FILL_DIR_PLUS);
    }
    return 0;
}

int Open(const char *path, struct fuse_file_info *fi) {
    Served &s = State();
    tkemu::VolumeEntry entry;
    if (int e = FindVolume(s, path, &entry)) {
        return e;
    }
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        const uint64_t handle = s.nextHandle++;
        s.files[handle] = OpenFile{entry.id, entry.sectors, false};
        fi->fh = handle;
    }
    // Every read and write reaches the controller: nothing is cached that a
    // change of the array (or its removal) would leave behind.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int Release(const char *, struct fuse_file_info *fi) {
    Served &s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.files.erase(fi->fh);
    return 0;
}

// The open file of the handle, copied out: a request works on its copy while
// other threads serve the same handle. False when it is gone.
bool Handle(Served &s, struct fuse_file_info *fi, OpenFile *out) {
    std::lock_guard<std::mutex> hold(s.mutex);
    auto it = s.files.find(fi->fh);
    if (it == s.files.end() || it->second.gone) {
        return false;
    }
    *out = it->second;
    return true;
}

// The result of the volume service as an errno; a volume found gone stays
// so for the handle.
int Errno(struct fuse_file_info *fi, tkemu::VolumeResult result) {
    if (result == tkemu::VolumeResult::kGone) {
        Served &s = State();
        std::lock_guard<std::mutex> hold(s.mutex);
        auto it = s.files.find(fi->fh);
        if (it != s.files.end()) {
            it->second.gone = true;
        }
    }
    return result == tkemu::VolumeResult::kDone ? 0 : -EIO;
}

// A volume call tried without waiting; when the controller is busy, another
// thread takes new requests while this one waits for it up to `bound`.
template <typename Call>
tkemu::VolumeResult Patiently(Served &s, std::chrono::milliseconds bound, const Call &call) {
    const tkemu::VolumeResult tried = call(std::chrono::milliseconds(0));
    if (tried != tkemu::VolumeResult::kBusy) {
        return tried;
    }
    if (s.pool) {
        s.pool->AnotherTakesRequests();
    }
    return call(bound);
}

// Reads whole sectors [first, first + count) in calls of at most 1 MiB.
int ReadSectors(struct fuse_file_info *fi, const OpenFile &file, uint64_t first, uint64_t count,
                uint8_t *data) {
    Served &s = State();
    for (uint64_t done = 0; done < count;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(kMaxSectorsPerCall, count - done));
        const auto read = Patiently(s, tkemu::kListingLockWait, [&](auto wait) {
            return s.volumes.Read(file.id, first + done, n, data + done * 512, wait);
        });
        if (int e = Errno(fi, read)) {
            return e;
        }
        done += n;
    }
    return 0;
}

int Read(const char *, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
    OpenFile file;
    if (!Handle(State(), fi, &file)) {
        return -EIO;
    }
    const uint64_t end = file.sectors * tkemu::kSector;
    if (offset < 0 || static_cast<uint64_t>(offset) >= end || size == 0) {
        return 0;
    }
    const uint64_t from = static_cast<uint64_t>(offset);
    const uint64_t to = std::min<uint64_t>(end, from + size);
    const uint64_t first = from / 512, last = (to + 511) / 512;
    uint8_t *out = reinterpret_cast<uint8_t *>(buffer);
    if (from % 512 == 0 && to % 512 == 0) {
        if (int e = ReadSectors(fi, file, first, last - first, out)) {
            return e;
        }
    } else {
        std::vector<uint8_t> sectors((last - first) * 512);
        if (int e = ReadSectors(fi, file, first, last - first, sectors.data())) {
            return e;
        }
        std::memcpy(out, sectors.data() + from % 512, to - from);
    }
    return static_cast<int>(to - from);
}

int Write(const char *, const char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
    OpenFile file;
    if (!Handle(State(), fi, &file)) {
        return -EIO;
    }
    const uint64_t end = file.sectors * tkemu::kSector;
    if (offset < 0 || static_cast<uint64_t>(offset) >= end) {
        return size == 0 ? 0 : -ENOSPC;
    }
    const uint64_t from = static_cast<uint64_t>(offset);
    const uint64_t to = std::min<uint64_t>(end, from + size);
    const auto *data = reinterpret_cast<const uint8_t *>(buffer);
    Served &s = State();
    const auto wrote = Patiently(s, tkemu::kWorkLockWait, [&](auto wait) {
        return s.volumes.WriteBytes(file.id, from, to - from, data, wait);
    });
    if (int e = Errno(fi, wrote)) {
        return e;
    }
    return static_cast<int>(to - from);
}

// Writes are on the images when they are acknowledged; a flush or fsync
// makes them durable there.
int Sync(struct fuse_file_info *fi) {
    Served &s = State();
    OpenFile file;
    if (!Handle(s, fi, &file)) {
        return -EIO;
    }
    return Errno(fi, Patiently(s, tkemu::kWorkLockWait,
                               [&](auto wait) { return s.volumes.Sync(file.id, wait); }));
}

// The kernel sends a flush when a descriptor is closed, so close() can return the sync error.
int Flush(const char *, struct fuse_file_info *fi) {
    return Sync(fi);
}

// The unnamed argument asks for a data-only sync; it gets the same full sync.
int FSync(const char *, int, struct fuse_file_info *fi) {
    return Sync(fi);
}

// A volume has the size of its array: only a truncation to that size is accepted.
int Truncate(const char *path, off_t size, struct fuse_file_info *) {
    tkemu::VolumeEntry entry;
    if (int e = FindVolume(State(), path, &entry)) {
        return e;
    }
    return static_cast<uint64_t>(size) == entry.sectors * tkemu::kSector ? 0 : -EPERM;
}

void *Init(struct fuse_conn_info *conn, struct fuse_config *config) {
    // Lookups and sizes are asked for every time, so arrays that appear,
    // vanish or change are seen at once.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // Without this libfuse would make up inode numbers instead of using those from InodeOf.
    config->use_ino = 1;
    config->direct_io = 1;
    conn->max_write = kMaxSectorsPerCall * tkemu::kSector;
    // 2048 sectors of 512 bytes are 1048576, the value of the max_read mount option, and the two
    // must agree.
    conn->max_read = kMaxSectorsPerCall * tkemu::kSector;
    // The returned pointer becomes private_data for later callbacks; returning null would break
    // State().
    return fuse_get_context()->private_data;
}

// Operations left null are not offered: without create, unlink or rename, files in the mount
// cannot be added, removed or renamed through it.
struct fuse_operations Operations() {
    struct fuse_operations ops {};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.release = Release;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.fsync = FSync;
    ops.truncate = Truncate;
    ops.init = Init;
    return ops;
}

// Runs a program with its arguments (no shell) and waits for it.
int RunProgram(const std::vector<std::string> &args) {
    // The pointers borrow the strings in `args`, which outlives the call; the list must end with a
    // null.
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait, which is then repeated so that the child is still reaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child killed by a signal counts as -1, as does one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool Mount(const Target &t, const std::string &dir, std::string *error) {
    int port = 0;
    if (!ControllerPort(t, &port, error)) {
        return false;
    }
    auto served = std::make_unique<Served>(t.dir, port);
    if (!served->volumes.Open(error)) {
        return false;
    }
    const char *argv[] = {"tkraid-lab", "-o", "fsname=tkraid-lab,subtype=tkraid,max_read=1048576"};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    const struct fuse_operations ops = Operations();
    struct fuse *fuse = fuse_new(&args, &ops, sizeof ops, served.get());
    fuse_opt_free_args(&args);
    if (!fuse) {
        *error = "cannot set up the file system";
        return false;
    }
    if (fuse_mount(fuse, dir.c_str()) != 0) {
        fuse_destroy(fuse);
        *error = "cannot mount on " + dir + " (is /dev/fuse there, and DIR an empty directory?)";
        return false;
    }
    struct fuse_session *session = fuse_get_session(fuse);
    const bool handlers = fuse_set_signal_handlers(session) == 0;
    std::printf("mounted %s\n", dir.c_str());
    std::fflush(stdout);
    ServingPool pool(session);
    served->pool = &pool;
    const int loop = pool.Run();
    served->pool = nullptr;
    fuse_session_reset(session);
    if (handlers) {
        fuse_remove_signal_handlers(session);
    }
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    if (loop < 0) {
        *error = std::string("serving ") + dir + ": " + std::strerror(-loop);
        return false;
    }
    return true;
}

bool Unmount(const std::string &dir, std::string *error) {
    if (::umount2(dir.c_str(), 0) == 0) {
        return true;
    }
    // Saved at once, because RunProgram may overwrite errno before the message is built.
    const int cause = errno;
    // umount2 needs privileges; fusermount3 is the helper that lets ordinary users unmount their
    // own FUSE mounts.
    if (cause == EPERM && RunProgram({"fusermount3", "-u", dir}) == 0) {
        return true;
    }
    *error = "cannot unmount " + dir + ": " + std::strerror(cause);
    if (cause == EBUSY) {
        *error += " (a file in it is still open, e.g. by a loop device)";
    }
    return false;
}

} // namespace lab
