/*
 * Keeps the server's token in a private file and turns stop signals into a plain function call,
 * with POSIX calls. Writing a token checks the folder first, then clears away a leftover token
 * file, then creates a new one. The stop request is waited for on a thread of its own, which lives
 * as long as the object handed to the caller.
 */
#include "serve_os.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "failure.h"

namespace tkraid::serve {

namespace fs = std::filesystem;

namespace {

// A folder only this user can change (made when missing, mode 0700).
void CheckFolder(const fs::path &folder) {
    std::error_code ignored;
    // Folders further up get the usual mode; just the last one is made with 0700. Errors are left
    // to the check below, which looks at what is really there.
    if (!fs::exists(folder, ignored)) {
        fs::create_directories(folder.parent_path(), ignored);
        mkdir(folder.c_str(), 0700);
    }
    struct stat st {};
    // lstat does not follow links, so a link to a folder is refused. Mode 0755 passes, while 0775
    // fails because 0775 & 022 is 020.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 022) != 0) {
        throw Failure(fmt::format("the token file's folder {} is not a folder of this user that "
                                  "only it can write to; choose another with --token-file.",
                                  folder.string()));
    }
}

} // namespace

// A token file of ours: a file of this user, mode 0600, one token line.
bool LeftByUs(const fs::path &path) {
    struct stat st {};
    // The size is 64 digits and a newline, 65 bytes; it is checked before the file is read.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 0777) == 0600 && st.st_size == 65 && IsTokenText(ReadSmallFile(path));
}

fs::path DefaultTokenFile() {
    if (geteuid() == 0) {
        return "/var/lib/tkraid/serve.token";
    }
    const char *state = std::getenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    const fs::path base = state && *state ? fs::path(state)
                          : home && *home ? fs::path(home) / ".local/state"
                                          : fs::temp_directory_path();
    return base / "tkraid/serve.token";
}

void WriteTokenFile(const fs::path &path, const std::string &token) {
    CheckFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!LeftByUs(path)) {
            throw Failure(fmt::format("{} exists and is not a token file of tkraid serve; remove "
                                      "it or choose another with --token-file.",
                                      path.string()));
        }
        unlink(path.c_str());
    }
    // O_EXCL makes this fail if anything took the name since the unlink. The umask can take bits
    // away from the mode, so fchmod sets exactly 0600, which LeftByUs asks for later.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = token + "\n";
    const bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
                    write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Saved at once, because close may change errno.
    const int why = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (!ok) {
        throw Failure(
            fmt::format("cannot write the token file {}: {}.", path.string(), std::strerror(why)));
    }
}

void DeleteTokenFile(const fs::path &path) {
    unlink(path.c_str());
}

std::string SelfProgram() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw Failure("cannot tell where the tkraid program is (/proc/self/exe).");
    }
    return self.string();
}

namespace {

// Blocks SIGINT and SIGTERM in every thread made from now on; this one waits for them.
class SignalWaiter {
public:
    explicit SignalWaiter(std::function<void()> stop) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR2);
        // Threads inherit the mask of the thread that makes them, so this must run before other
        // threads start; one with SIGINT unblocked could receive it and end the process.
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this, stop = std::move(stop)] {
            int signal = 0;
            // sigwait takes the signal on a normal thread, not in a signal handler, so `stop` may
            // lock a mutex.
            sigwait(&set_, &signal);
            if (signal != SIGUSR2) {
                stop();
            }
        });
    }
    ~SignalWaiter() {
        // SIGUSR2 wakes the thread without calling `stop`; without it the join would wait for a
        // stop request that may not come.
        pthread_kill(thread_.native_handle(), SIGUSR2);
        thread_.join();
    }

private:
    sigset_t set_{};
    std::thread thread_;
};

} // namespace

std::shared_ptr<void> StopOnRequest(std::function<void()> stop) {
    return std::make_shared<SignalWaiter>(std::move(stop));
}

} // namespace tkraid::serve
