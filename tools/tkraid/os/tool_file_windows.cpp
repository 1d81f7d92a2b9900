// Files opened with CreateFile and checked to be disk files: a named pipe or
// a device under the path is refused before anything is read or written.
#include "tool_file.h"

#include <windows.h>

namespace tkraid {

namespace {

// Closes the handle at the end of its scope. The test is against INVALID_HANDLE_VALUE, not null,
// because that is what a failed CreateFileA returns.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE Get() const { return h_; }

private:
    HANDLE h_;
};

// Takes the code from GetLastError, so it has to run before another Windows call replaces it.
std::string Why(const std::string &what, const std::string &path) {
    return what + " " + path + " (error " + std::to_string(GetLastError()) + ")";
}

// The file's length, or -1 with `error` set when it is no disk file.
LONGLONG RegularLength(HANDLE file, const std::string &path, std::string *error) {
    LARGE_INTEGER size{};
    // A pipe or a console has another type and is refused before its size is asked for.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        *error = path + " is not a regular file";
        return -1;
    }
    return size.QuadPart;
}

bool Seek(HANDLE file, LONGLONG offset) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

} // namespace

FileRead ReadToolFile(const std::string &path, std::size_t limit, std::string *text,
                      std::string *error, std::uint64_t offset) {
    const Handle file(CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        // A missing folder on the way counts as a missing file too.
        if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) {
            return FileRead::Missing;
        }
        *error = Why("cannot open", path);
        return FileRead::Refused;
    }
    const LONGLONG length = RegularLength(file.Get(), path, error);
    if (length < 0) {
        return FileRead::Refused;
    }
    std::size_t count = 0;
    if (!BytesToRead(path, static_cast<std::uint64_t>(length), offset, limit, &count, error)) {
        return FileRead::Refused;
    }
    text->assign(count, '\0');
    DWORD got = 0;
    // With nothing to read, both calls are skipped and the text stays empty. Otherwise `got` may
    // be less than asked for if the file has shrunk, and the resize below drops the unfilled rest.
    if (!text->empty() &&
        (!Seek(file.Get(), static_cast<LONGLONG>(offset)) ||
         !ReadFile(file.Get(), text->data(), static_cast<DWORD>(text->size()), &got, nullptr))) {
        *error = Why("cannot read", path);
        return FileRead::Refused;
    }
    text->resize(got);
    return FileRead::Read;
}

bool AppendToolFile(const std::string &path, const std::string &text, std::string *error) {
    // Read access is asked for as well, because the last byte is looked at through the same
    // handle. OPEN_ALWAYS creates a missing file, whose length is then 0.
    const Handle file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE) {
        *error = Why("cannot open", path);
        return false;
    }
    const LONGLONG length = RegularLength(file.Get(), path, error);
    if (length < 0) {
        return false;
    }
    std::string out = text;
    char last = '\n';
    DWORD n = 0;
    // The conditions run left to right, so an empty file is not read at all, and a failed read
    // adds no newline.
    if (length > 0 && Seek(file.Get(), length - 1) && ReadFile(file.Get(), &last, 1, &n, nullptr) &&
        n == 1 && last != '\n') {
        out.insert(out.begin(), '\n');
    }
    DWORD written = 0;
    // Reading the last byte moved the file pointer, so it is set to the old end explicitly. A
    // write of fewer bytes than asked for counts as a failure.
    if (Seek(file.Get(), length) &&
        WriteFile(file.Get(), out.data(), static_cast<DWORD>(out.size()), &written, nullptr) &&
        written == out.size()) {
        return true;
    }
    *error = Why("cannot write to", path);
    // SetEndOfFile cuts at the current pointer, so the seek to the old length must come first.
    if (!Seek(file.Get(), length) || !SetEndOfFile(file.Get())) {
        *error += "; the part written could not be cut off";
    }
    return false;
}

} // namespace tkraid
