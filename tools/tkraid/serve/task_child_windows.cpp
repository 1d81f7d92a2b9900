#include "task_child.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <windows.h>

#include <fmt/format.h>

#include "command_line.h"

namespace tkraid::serve {

namespace {

// Reads what `pipe` holds, waiting while the child runs: the bytes read, 0
// once the writing ends are gone or the child has ended and nothing is left.
// A program the child started (under Wine, the desktop process that its first
// window starts) may hold the pipes open long after the child ended: the
// child's end is what ends its output.
DWORD ReadWhileRunning(HANDLE pipe, HANDLE process, char *buffer, DWORD size) {
    bool ended = false;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            return 0;
        }
        if (available > 0) {
            DWORD n = 0;
            return ReadFile(pipe, buffer, std::min(available, size), &n, nullptr) ? n : 0;
        }
        if (ended) {
            return 0;
        }
        // What it wrote before it ended is in the pipe: one more look.
        ended = WaitForSingleObject(process, 20) == WAIT_OBJECT_0;
    }
}

// Standard output is read in the caller's thread; standard error, which only
// matters for its last line, in a thread of its own.
class WindowsTaskChild final : public TaskChild {
public:
    WindowsTaskChild(HANDLE process, HANDLE out, HANDLE err)
        : process_(process), out_(out), errThread_([this, err] { ReadErrors(err); }) {}
    ~WindowsTaskChild() override {
        if (errThread_.joinable()) {
            errThread_.join();
        }
        CloseHandle(out_);
        CloseHandle(process_);
    }

    bool Read(std::vector<std::string> &out, std::vector<std::string> &err) override {
        char buffer[4096];
        DWORD n = 0;
        if (!outEnded_) {
            n = ReadWhileRunning(out_, process_, buffer, sizeof buffer);
        }
        const bool more = n > 0;
        if (more) {
            outPartial_.append(buffer, n);
            TakeLines(outPartial_, out);
        } else {
            outEnded_ = true;
            if (errThread_.joinable()) {
                errThread_.join();
            }
        }
        std::lock_guard lock(mutex_);
        err.insert(err.end(), errLines_.begin(), errLines_.end());
        errLines_.clear();
        return more;
    }

    int Wait(int &signal) override {
        signal = 0;
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }

private:
    void ReadErrors(HANDLE err) {
        char buffer[4096];
        DWORD n = 0;
        std::string partial;
        while ((n = ReadWhileRunning(err, process_, buffer, sizeof buffer)) > 0) {
            partial.append(buffer, n);
            std::vector<std::string> lines;
            TakeLines(partial, lines);
            std::lock_guard lock(mutex_);
            errLines_.insert(errLines_.end(), lines.begin(), lines.end());
        }
        CloseHandle(err);
    }

    HANDLE process_;
    HANDLE out_;
    std::string outPartial_;
    bool outEnded_ = false;
    std::mutex mutex_;
    std::vector<std::string> errLines_;
    std::thread errThread_;
};

} // namespace

std::unique_ptr<TaskChild> StartTaskChild(const std::string &program,
                                          const std::vector<std::string> &args, std::string &why) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        why = fmt::format("cannot start tkraid: no pipe (error {}).", GetLastError());
        return nullptr;
    }
    // The reading ends stay with the server.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line = WindowsCommandLine(argv);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    const DWORD error = GetLastError();
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (null != INVALID_HANDLE_VALUE) {
        CloseHandle(null);
    }
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        why = fmt::format("cannot start tkraid (error {}).", error);
        return nullptr;
    }
    CloseHandle(info.hThread);
    return std::make_unique<WindowsTaskChild>(info.hProcess, outRead, errRead);
}

} // namespace tkraid::serve
