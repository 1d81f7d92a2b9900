/*
 * Keeps the server's token in a file with its own access list and passes console stop requests to
 * a callback, with the Win32 API. Writing a token makes the folder, clears away a leftover token
 * file and creates a new one, with the access list given at creation. A console handler takes no
 * context pointer, so the callback sits in a global behind a mutex while the returned object
 * lives.
 */
#include "serve_os.h"

#include <mutex>

#include <windows.h>

#include <sddl.h>

#include <fmt/format.h>

#include "failure.h"

namespace tkraid::serve {

namespace fs = std::filesystem;

namespace {

// The running user's SID as text ("S-1-5-21-..."), "" when it cannot be told.
std::string UserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return "";
    }
    // Room for the TOKEN_USER and the SID its pointer leads to, which Windows puts into the same
    // buffer; a SID takes at most 68 bytes.
    char buffer[256];
    DWORD size = 0;
    std::string text;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        char *sid = nullptr;
        if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &sid)) {
            // Copied before LocalFree, as the text belongs to Windows' allocation.
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

// Full access for this user and the administrators only; nothing inherited
// from the folder above.
class PrivateAcl {
public:
    explicit PrivateAcl(bool folder) {
        const std::string inherit = folder ? "OICI" : "";
        const std::string user = UserSid();
        // For a file and the user S-1-5-21-7 this gives D:P(A;;FA;;;BA)(A;;FA;;;S-1-5-21-7). For a
        // folder, OICI hands the entries down to the files and folders made in it. When the SID
        // cannot be told, only the administrators' entry is left.
        const std::string sddl =
            fmt::format("D:P(A;{0};FA;;;BA){1}", inherit,
                        user.empty() ? "" : fmt::format("(A;{};FA;;;{})", inherit, user));
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                  &descriptor_, nullptr)) {
            throw Failure("cannot make the token file's access list.");
        }
        // Points into descriptor_, so the object must outlive the call that creates the file or
        // folder.
        attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, descriptor_, FALSE};
    }
    ~PrivateAcl() { LocalFree(descriptor_); }
    SECURITY_ATTRIBUTES *Attributes() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

void MakeFolder(const fs::path &folder) {
    PrivateAcl acl(true);
    // Makes one level only, so the folder above must exist. A folder that is already there is no
    // error here; its kind is checked next.
    if (!CreateDirectoryA(folder.string().c_str(), acl.Attributes()) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        throw Failure(fmt::format("cannot make the token file's folder {} (error {}).",
                                  folder.string(), GetLastError()));
    }
    const DWORD attributes = GetFileAttributesA(folder.string().c_str());
    // A reparse point, such as a junction or a symbolic link, would lead the token file to another
    // place.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        throw Failure(fmt::format("the token file's folder {} is not a plain folder; choose "
                                  "another with --token-file.",
                                  folder.string()));
    }
}

} // namespace

// A plain file (no folder, no link) holding one token line.
bool LeftByUs(const fs::path &path) {
    // A path that does not exist gives INVALID_FILE_ATTRIBUTES, and the answer is false.
    const DWORD attributes = GetFileAttributesA(path.string().c_str());
    const std::string text = ReadSmallFile(path);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
           IsTokenText(text);
}

fs::path DefaultTokenFile() {
    const char *base = std::getenv("ProgramData");
    return fs::path(base && *base ? base : "C:\\ProgramData") / "tkraid" / "serve.token";
}

void WriteTokenFile(const fs::path &path, const std::string &token) {
    MakeFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
    if (GetFileAttributesA(path.string().c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (!LeftByUs(path)) {
            throw Failure(fmt::format("{} exists and is not a token file of tkraid serve; remove "
                                      "it or choose another with --token-file.",
                                      path.string()));
        }
        // The old file has to go, not be overwritten, since the access list applies only to a file
        // that is newly created. If the deletion fails, CREATE_NEW below fails as well and the
        // error is reported there.
        DeleteFileA(path.string().c_str());
    }
    PrivateAcl acl(false);
    // Share mode 0 keeps others from opening the file until the handle is closed, so no reader
    // sees half a token.
    HANDLE file = CreateFileA(path.string().c_str(), GENERIC_WRITE, 0, acl.Attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::string line = token + "\n";
    DWORD written = 0;
    const bool ok =
        file != INVALID_HANDLE_VALUE &&
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
        written == line.size();
    // Read before CloseHandle, which may set another error.
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!ok) {
        throw Failure(
            fmt::format("cannot write the token file {} (error {}).", path.string(), error));
    }
}

void DeleteTokenFile(const fs::path &path) {
    DeleteFileA(path.string().c_str());
}

std::string SelfProgram() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that does not fit is cut off and n equals the buffer size, 260, so that case is
    // refused and no shortened path is returned.
    if (n == 0 || n >= sizeof path) {
        throw Failure("cannot tell where the tkraid program is.");
    }
    return std::string(path, n);
}

namespace {

std::mutex stopMutex;
std::function<void()> stopCall;

// Windows runs this on a thread of its own. The callback is copied under the lock and called after
// it, so that stopMutex is not held while foreign code runs.
BOOL WINAPI OnStopRequest(DWORD) {
    std::function<void()> call;
    {
        std::lock_guard lock(stopMutex);
        call = stopCall;
    }
    if (call) {
        call();
    }
    // TRUE marks the request as handled; on Ctrl+C the default handler would otherwise end the
    // process before the server has shut down.
    return TRUE;
}

} // namespace

std::shared_ptr<void> StopOnRequest(std::function<void()> stop) {
    {
        // The callback is in place before the handler is registered, so the first request finds
        // it. There is one slot: a second call replaces the callback of the first.
        std::lock_guard lock(stopMutex);
        stopCall = std::move(stop);
    }
    SetConsoleCtrlHandler(OnStopRequest, TRUE);
    // The pointer is null, yet a shared_ptr built with a deleter still runs it when the last copy
    // goes. It unregisters the handler first and then drops the callback with whatever that
    // captured.
    return std::shared_ptr<void>(nullptr, [](void *) {
        SetConsoleCtrlHandler(OnStopRequest, FALSE);
        std::lock_guard lock(stopMutex);
        stopCall = nullptr;
    });
}

} // namespace tkraid::serve
