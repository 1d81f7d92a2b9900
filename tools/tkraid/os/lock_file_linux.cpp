// Open-file-description locks: released when the holder's last descriptor
// closes (also when it is killed), not shared with child processes, and
// testable with F_OFD_GETLK without taking them.
#include "lock_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tkraid {

namespace {

// Describes a lock over the whole file: start 0 with length 0 reaches to the end however far the
// file grows. The braces also zero l_pid, which the F_OFD commands require.
struct flock WholeFile(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    return range;
}

// Owns the descriptor that carries the lock, so destroying the object releases it. TryLockFile
// builds one only after the lock was granted.
class LinuxLockFile final : public LockFile {
public:
    explicit LinuxLockFile(int fd) : fd_(fd) {}
    ~LinuxLockFile() override { close(fd_); }

    bool WriteText(const std::string &text) override {
        // Emptied first, so that a shorter text leaves no tail of the old one. A reader that comes
        // between the two steps sees an empty file.
        if (ftruncate(fd_, 0) != 0) {
            return false;
        }
        return pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }

private:
    int fd_;
};

// A folder only this user can change: a folder someone else made or can
// write to could hand us their files.
bool PrivateFolder(const std::string &path, std::string *error) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link under this name is refused even if it leads
    // to a suitable folder. The mask 022 picks the write bits of group and others: mode 0755
    // passes, 0775 leaves 020 and fails.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 022) != 0) {
        *error = path + " is not a folder of this user that only it can write to";
        return false;
    }
    return true;
}

} // namespace

LockResult TryLockFile(const std::string &path, std::unique_ptr<LockFile> *lock,
                       std::string *error) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return LockResult::Failed;
    }
    struct flock range = WholeFile(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &range) != 0) {
        // close may change errno, so the reason is saved first.
        const int why = errno;
        close(fd);
        if (why == EAGAIN || why == EACCES) {
            return LockResult::Busy;
        }
        *error = "cannot lock " + path + ": " + std::strerror(why);
        return LockResult::Failed;
    }
    *lock = std::make_unique<LinuxLockFile>(fd);
    return LockResult::Taken;
}

std::optional<bool> LockFileHeld(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    // The kernel writes its answer into this structure: a lock that conflicts with the write lock
    // asked about, or F_UNLCK when there is none.
    struct flock range = WholeFile(F_WRLCK);
    const bool held = fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
    close(fd);
    return held;
}

std::string ReadLockText(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return "";
    }
    char buffer[512];
    const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string LockDirectory(std::string *error) {
    if (const char *set = std::getenv("TKRAID_LOCK_DIR"); set && *set) {
        return PrivateFolder(set, error) ? set : "";
    }
    std::vector<std::string> candidates;
    if (geteuid() == 0) {
        candidates.push_back("/run/tkraid");
    }
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        candidates.push_back(std::string(runtime) + "/tkraid");
    }
    candidates.push_back("/tmp/tkraid-" + std::to_string(geteuid()));
    // For user 1000 with XDG_RUNTIME_DIR=/run/user/1000 this tries /run/user/1000/tkraid, then
    // /tmp/tkraid-1000. When none passes, `error` tells of the last one.
    for (const std::string &path : candidates) {
        if (PrivateFolder(path, error)) {
            return path;
        }
    }
    return "";
}

} // namespace tkraid
