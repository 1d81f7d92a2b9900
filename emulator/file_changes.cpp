#include "file_changes.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace tkemu {
namespace {

constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

struct WatchedFile {
    std::string name;
    uint64_t count;
};

struct WatchedDirectory {
    std::string path;
    int wd = -1; // -1: no watch (lost, to be made again)
    std::vector<WatchedFile> files;
};

// One inotify instance for the process. Everything is done under the mutex,
// so a count is read only after every event queued before it was read.
class Watcher {
public:
    Watcher() { pthread_atfork(Prepare, Parent, Child); }

    std::optional<uint64_t> Changes(const std::string &dir, const std::string &name) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (fd_ == kNoInstance) {
            fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd_ < 0) {
                fd_ = kUnavailable;
            }
        }
        if (fd_ < 0) {
            return std::nullopt;
        }
        Drain();
        WatchedDirectory *watched = Directory(dir);
        if (watched->wd < 0) {
            watched->wd =
                ::inotify_add_watch(fd_, dir.c_str(), kFileEvents | kDirectoryGone | IN_ONLYDIR);
            if (watched->wd < 0) {
                return std::nullopt;
            }
            // Nothing seen before the watch counts as unchanged.
            for (WatchedFile &file : watched->files) {
                file.count = ++sequence_;
            }
        }
        return File(*watched, name).count;
    }

private:
    static constexpr int kNoInstance = -1;
    static constexpr int kUnavailable = -2;

    WatchedDirectory *Directory(const std::string &dir) {
        for (WatchedDirectory &watched : directories_) {
            if (watched.path == dir) {
                return &watched;
            }
        }
        directories_.push_back(WatchedDirectory{dir, -1, {}});
        return &directories_.back();
    }

    WatchedFile &File(WatchedDirectory &watched, const std::string &name) {
        for (WatchedFile &file : watched.files) {
            if (file.name == name) {
                return file;
            }
        }
        watched.files.push_back(WatchedFile{name, ++sequence_});
        return watched.files.back();
    }

    // Reads every queued event; a count moves for each file named, and for
    // every file of a directory that went away (its watch is made again at
    // the next call) or when the queue overflowed.
    void Drain() {
        int queued = 0;
        if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued <= 0) {
            return;
        }
        alignas(struct inotify_event) char events[16384];
        for (;;) {
            const ssize_t got = ::read(fd_, events, sizeof events);
            if (got <= 0) {
                break;
            }
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
                Count(*event);
                at += static_cast<ssize_t>(sizeof *event + event->len);
            }
        }
    }

    void Count(const struct inotify_event &event) {
        for (WatchedDirectory &watched : directories_) {
            const bool overflow = (event.mask & IN_Q_OVERFLOW) != 0;
            if (!overflow && watched.wd != event.wd) {
                continue;
            }
            const bool gone = overflow || (event.mask & kDirectoryGone) != 0;
            if (gone && !overflow) {
                watched.wd = -1;
            }
            for (WatchedFile &file : watched.files) {
                if (gone || (event.len > 0 && file.name == event.name)) {
                    file.count = ++sequence_;
                }
            }
        }
    }

    // A forked child shares the parent's inotify queue: each would take
    // events from the other. The child makes its own at its next call.
    static void Prepare() { Instance().mutex_.lock(); }
    static void Parent() { Instance().mutex_.unlock(); }
    static void Child() {
        Watcher &self = Instance();
        if (self.fd_ >= 0) {
            ::close(self.fd_);
        }
        self.fd_ = kNoInstance;
        for (WatchedDirectory &watched : self.directories_) {
            watched.wd = -1;
        }
        self.mutex_.unlock();
    }

public:
    static Watcher &Instance() {
        static Watcher watcher;
        return watcher;
    }

private:
    std::mutex mutex_;
    int fd_ = kNoInstance;
    uint64_t sequence_ = 0;
    std::vector<WatchedDirectory> directories_;
};

} // namespace

std::optional<uint64_t> FileChanges(const std::string &dir, const std::string &name) {
    return Watcher::Instance().Changes(dir, name);
}

} // namespace tkemu
