/*
 * Reads and replaces whole files, takes the stamps by which caches notice a changed file, and
 * keeps configured paths within one directory. The functions share no state; each reports failure
 * by its result, and where a message is offered the caller may pass null for it. Stamps taken by
 * path and by descriptor hold the same three fields, so one can be compared with the other.
 */
#include "files.h"

#include "full_io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tkemu {

// An empty directory yields the bare name, not "/name", which would turn a relative path into an
// absolute one.
std::string JoinPath(const std::string &dir, const std::string &name) {
    if (dir.empty() || dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

bool ReadWholeFile(const std::string &path, std::string *text, std::string *error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) {
            *error = path + ": " + std::strerror(errno);
        }
        return false;
    }
    // The caller's text is cleared only once the file is open, so a failed open leaves it as it
    // was. A read error further on leaves the part read so far.
    text->clear();
    char chunk[8192];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            if (error) {
                *error = path + ": " + std::strerror(errno);
            }
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        text->append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    return true;
}

// Empty text succeeds without any write, since MoveAll's loop never runs.
static bool WriteAll(int fd, const std::string &text) {
    return MoveAll(text.size(), [&](size_t done) {
        return ::write(fd, text.data() + done, text.size() - done);
    });
}

bool ReplaceFile(const std::string &path, const std::string &text, std::string *error) {
    // The process id keeps two processes from writing the same temporary, and a name beside the
    // target keeps both on one file system, which rename needs.
    std::string temp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) {
            *error = temp + ": " + std::strerror(errno);
        }
        return false;
    }
    // The content must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at an incomplete file.
    bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) {
        return true;
    }
    saved = errno;
    ::unlink(temp.c_str());
    if (error) {
        *error = path + ": " + std::strerror(saved);
    }
    return false;
}

FileStamp StampOf(const std::string &path) {
    struct stat st {};
    FileStamp stamp;
    // A failed stat returns the default stamp with size -1, which no real file has, so it never
    // equals the stamp of an existing file.
    if (::stat(path.c_str(), &st) != 0) {
        return stamp;
    }
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    return stamp;
}

FileStamp StampOfOpen(int fd) {
    struct stat st {};
    FileStamp stamp;
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
        return stamp;
    }
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    return stamp;
}

// Compares whole parts between slashes: "a/../b" and "a/.." are found, while "a..b" and "..."
// pass.
static bool HasDotDot(const std::string &relative) {
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        if (relative.compare(start, end - start, "..") == 0 && end - start == 2) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool ResolveInside(const std::string &dir, const std::string &relative, std::string *resolved,
                   std::string *error) {
    // A NUL byte is refused because the system calls would stop reading there and open a shorter
    // path than the one checked.
    if (relative.empty() || relative.front() == '/' || HasDotDot(relative) ||
        relative.find('\0') != std::string::npos) {
        if (error) {
            *error = "path \"" + relative + "\" must stay inside the machine directory";
        }
        return false;
    }
    std::string joined = JoinPath(dir, relative);
    char real[PATH_MAX];
    char realDir[PATH_MAX];
    if (::realpath(dir.c_str(), realDir) && ::realpath(joined.c_str(), real)) {
        // The closing slash makes the prefix end at a part boundary; without it "/m/disks2/x"
        // would count as inside "/m/disks".
        std::string inside = std::string(realDir) + "/";
        if (std::strncmp(real, inside.c_str(), inside.size()) != 0) {
            if (error) {
                *error = "path \"" + relative + "\" leads outside the machine directory";
            }
            return false;
        }
    }
    *resolved = joined;
    return true;
}

} // namespace tkemu
