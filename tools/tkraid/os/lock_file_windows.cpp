// LockFileEx on one byte far past the text: Windows drops the lock when the
// holder's handle closes or the process ends, and the text before it stays
// readable by the others (a locked range could not be read).
#include "lock_file.h"

#include <cstdlib>

#include <windows.h>

namespace tkraid {

namespace {

constexpr DWORD kLockedByte = 0x40000000;

// Shares reading, writing and deletion, so that others can open the file while it is held and the
// lock alone decides who has it.
HANDLE OpenShared(const std::string &path, DWORD access, DWORD disposition) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Tries to lock the single byte without waiting. Flags of 0 ask for a shared lock,
// LOCKFILE_EXCLUSIVE_LOCK for the exclusive one. Windows allows a locked range beyond the end of
// the file, so the file need not grow for it. On failure, GetLastError still holds the reason for
// the caller.
bool LockByte(HANDLE file, DWORD flags) {
    OVERLAPPED at{};
    at.Offset = kLockedByte;
    return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// The range must be exactly the one LockByte took.
void UnlockByte(HANDLE file) {
    OVERLAPPED at{};
    at.Offset = kLockedByte;
    UnlockFileEx(file, 0, 1, 0, &at);
}

class WindowsLockFile final : public LockFile {
public:
    explicit WindowsLockFile(HANDLE file) : file_(file) {}
    ~WindowsLockFile() override {
        // Unlocking explicitly frees the byte at once; Windows may take a while to release a lock
        // left to a closing handle.
        UnlockByte(file_);
        CloseHandle(file_);
    }

    bool WriteText(const std::string &text) override {
        // Cuts the file to zero length and leaves the pointer at the start, where WriteFile then
        // begins.
        if (SetFilePointer(file_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
            !SetEndOfFile(file_)) {
            return false;
        }
        DWORD written = 0;
        return WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
               written == text.size();
    }

private:
    HANDLE file_;
};

bool MakeFolder(const std::string &path) {
    return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

} // namespace

LockResult TryLockFile(const std::string &path, std::unique_ptr<LockFile> *lock,
                       std::string *error) {
    HANDLE file = OpenShared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + path + " (error " + std::to_string(GetLastError()) + ")";
        return LockResult::Failed;
    }
    // Another process testing the lock holds a shared one for a moment.
    bool taken = LockByte(file, LOCKFILE_EXCLUSIVE_LOCK);
    // Makes up to five more attempts, 10 ms apart, so a file that stays locked is reported as Busy
    // after about 50 ms. Any other error ends the loop at once.
    for (int retry = 0; !taken && retry < 5 && GetLastError() == ERROR_LOCK_VIOLATION; ++retry) {
        Sleep(10);
        taken = LockByte(file, LOCKFILE_EXCLUSIVE_LOCK);
    }
    if (!taken) {
        // Saved before CloseHandle, which may replace the last error.
        const DWORD why = GetLastError();
        CloseHandle(file);
        if (why == ERROR_LOCK_VIOLATION || why == ERROR_IO_PENDING) {
            return LockResult::Busy;
        }
        *error = "cannot lock " + path + " (error " + std::to_string(why) + ")";
        return LockResult::Failed;
    }
    *lock = std::make_unique<WindowsLockFile>(file);
    return LockResult::Taken;
}

std::optional<bool> LockFileHeld(const std::string &path) {
    HANDLE file = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    // A shared lock is refused only while someone holds the exclusive one.
    const bool free = LockByte(file, 0);
    // A lock gained by the test must be given back, because meanwhile it makes an exclusive
    // attempt by TryLockFile fail.
    if (free) {
        UnlockByte(file);
    }
    CloseHandle(file);
    return !free;
}

std::string ReadLockText(const std::string &path) {
    HANDLE file = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        return "";
    }
    char buffer[512];
    DWORD n = 0;
    const bool ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr);
    CloseHandle(file);
    return ok && n > 0 ? std::string(buffer, n) : std::string();
}

std::string LockDirectory(std::string *error) {
    if (const char *set = std::getenv("TKRAID_LOCK_DIR"); set && *set) {
        if (MakeFolder(set)) {
            return set;
        }
        *error = std::string("cannot make ") + set;
        return "";
    }
    const char *data = std::getenv("ProgramData");
    const std::string base = data && *data ? data : "C:\\ProgramData";
    // CreateDirectoryA makes one level at a time, so the parent comes first. If either step fails,
    // the temporary folder is tried next.
    if (MakeFolder(base + "\\TKRaid") && MakeFolder(base + "\\TKRaid\\locks")) {
        return base + "\\TKRaid\\locks";
    }
    char temp[MAX_PATH + 1] = {};
    // GetTempPathA ends the path with a backslash, so none is added here.
    if (GetTempPathA(sizeof temp, temp) > 0 && MakeFolder(std::string(temp) + "tkraid-locks")) {
        return std::string(temp) + "tkraid-locks";
    }
    *error = "no folder for lock files (set TKRAID_LOCK_DIR)";
    return "";
}

} // namespace tkraid
