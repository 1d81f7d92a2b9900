// O_NONBLOCK on every open: opening a FIFO for reading or writing would
// otherwise wait for the other end for ever. Regular files ignore the flag.
#include "tool_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tkraid {

namespace {

// Closes the descriptor when it goes out of scope. Copying is forbidden because two owners would
// close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Reads errno, so it must be called before anything else that can change it.
std::string Why(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The file's length, or -1 with `error` set when it is no regular file.
off_t RegularLength(int fd, const std::string &path, std::string *error) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = Why("cannot read", path);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is not a regular file";
        return -1;
    }
    return st.st_size;
}

// Writes all the bytes, going on after a short write or an interrupting signal. A write that
// returns 0 sets no errno, so ENOSPC is put there for the caller's message.
bool WriteAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

FileRead ReadToolFile(const std::string &path, std::size_t limit, std::string *text,
                      std::string *error, std::uint64_t offset) {
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT) {
            return FileRead::Missing;
        }
        *error = Why("cannot open", path);
        return FileRead::Refused;
    }
    const off_t length = RegularLength(fd.Get(), path, error);
    if (length < 0) {
        return FileRead::Refused;
    }
    std::size_t count = 0;
    if (!BytesToRead(path, static_cast<std::uint64_t>(length), offset, limit, &count, error)) {
        return FileRead::Refused;
    }
    text->assign(count, '\0');
    std::size_t got = 0;
    // Each read starts where the last one ended. With a length of 100 and an offset of 40, count
    // is 60; a first read of 25 bytes makes the next one start at 65 and ask for 35.
    while (got < text->size()) {
        const ssize_t n = pread(fd.Get(), text->data() + got, text->size() - got,
                                static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = Why("cannot read", path);
            return FileRead::Refused;
        }
        if (n == 0) {
            break; // cut shorter meanwhile
        }
        got += static_cast<std::size_t>(n);
    }
    // Drops the zero bytes left unfilled when the file shrank.
    text->resize(got);
    return FileRead::Read;
}

bool AppendToolFile(const std::string &path, const std::string &text, std::string *error) {
    const Descriptor fd(
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
    // A FIFO that nobody reads fails a non-blocking open for writing with ENXIO.
    if (fd.Get() < 0) {
        *error = errno == ENXIO ? path + " is not a regular file" : Why("cannot open", path);
        return false;
    }
    const off_t length = RegularLength(fd.Get(), path, error);
    if (length < 0) {
        return false;
    }
    std::string out = text;
    char last = '\n';
    // The descriptor for appending is write-only, so the last byte is read through a second one.
    // If that fails, `last` stays a newline and none is added. When the file ends in "abc" without
    // a newline and the text is "def", a newline and then "def" are written.
    const int readable = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (readable >= 0) {
        if (length == 0 || pread(readable, &last, 1, length - 1) != 1) {
            last = '\n';
        }
        close(readable);
    }
    if (last != '\n') {
        out.insert(out.begin(), '\n');
    }
    if (WriteAll(fd.Get(), out.data(), out.size())) {
        return true;
    }
    *error = Why("cannot write to", path);
    // The message is built before this call, because ftruncate may change errno. Cutting at the
    // length measured before the write removes the incomplete piece.
    if (ftruncate(fd.Get(), length) != 0) {
        *error += "; the part written could not be cut off";
    }
    return false;
}

} // namespace tkraid
