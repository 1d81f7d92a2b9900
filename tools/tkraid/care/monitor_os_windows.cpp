/*
 * Starts, watches and ends child processes through Win32 handles and job objects, and can run the
 * monitor as a service. A child is created suspended, put into a job if its options ask for one,
 * and only then let run. Console events and service controls set the same flag, which the stop
 * query and the sleep read. In service mode the dispatcher has the monitor run on a thread of its
 * own, and a shared object carries the exit code or the error text back to the caller.
 */
#include "monitor_os.h"

#include "command_line.h"
#include "failure.h"
#include "service_name.h"
#include "windows_event_log.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <windows.h>

namespace tkraid {

namespace {

// It is set on other threads than the one that runs the monitor, so it is read and written through
// Interlocked calls.
volatile LONG stopFlag = 0;

// A job of its own for a child that is ended with everything it started.
HANDLE GroupJob() {
    HANDLE j = CreateJobObjectA(nullptr, nullptr);
    if (j) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // With this limit, closing the last handle of the job ends every process in it. The handle
        // is not inheritable, so a child cannot keep the job open by holding a copy.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return j;
}

// One job for every child: closing it, which Windows does when this process
// ends however it ends, ends the children with it.
HANDLE ChildrenJob() {
    // Made on first use and kept until the process ends. A null result is kept too, and StartChild
    // then leaves its children without this job.
    static HANDLE job = GroupJob();
    return job;
}

// Owns the process handle and, for a group, the job's handle. While the process handle is open,
// Windows does not give the id to another process.
class WindowsChild : public ChildProcess {
public:
    WindowsChild(HANDLE process, DWORD id, HANDLE group)
        : process_(process), id_(id), group_(group) {}
    ~WindowsChild() override {
        if (!code_) {
            // This must come before the handles are closed, because Wait uses both of them.
            Wait(0);
        }
        CloseHandle(process_);
        if (group_) {
            // Closing the job also ends what the child started and left running.
            CloseHandle(group_);
        }
    }

    std::optional<int> Poll() override {
        // The wait decides whether the process has ended, not the exit code: a running process
        // reports 259, which could also be a real exit code.
        if (!code_ && WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
            DWORD code = 1;
            GetExitCodeProcess(process_, &code);
            code_ = static_cast<int>(code);
        }
        return code_;
    }
    int Wait(double seconds) override {
        const DWORD ms = seconds <= 0 ? 0 : static_cast<DWORD>(seconds * 1000);
        if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) {
            // The job is ended first so that the child's own children go too; TerminateProcess
            // then covers a child without a job. It returns before the process is gone, so the
            // endless wait is needed before Poll can read the final code.
            if (group_) {
                TerminateJobObject(group_, 1);
            }
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, INFINITE);
        }
        return Poll().value_or(-1);
    }
    void Stop() override {
        if (!Poll()) {
            // This ends the child alone; others in its group run on until the job is terminated or
            // closed.
            TerminateProcess(process_, 1);
        }
    }
    long Id() const override { return static_cast<long>(id_); }

private:
    HANDLE process_;
    DWORD id_;
    HANDLE group_; // null: no job of its own
    std::optional<int> code_;
};

// The current environment with `extra` set, as CreateProcess takes it.
std::string EnvironmentBlock(const Environment &extra) {
    std::string block;
    char *current = GetEnvironmentStringsA();
    // The entries stand one after another, each closed by a zero, and an empty entry ends the
    // list.
    for (const char *e = current; e && *e; e += std::strlen(e) + 1) {
        const std::string entry(e);
        // Windows keeps entries such as "=C:=C:\dir". Searching from position 1 gives the name
        // "=C:", where a search from 0 would give an empty one.
        const std::string name = entry.substr(0, entry.find('=', 1));
        bool replaced = false;
        for (const auto &[key, value] : extra) {
            // Variable names ignore case here, so "PATH" in `extra` replaces an inherited "Path".
            replaced = replaced || _stricmp(key.c_str(), name.c_str()) == 0;
        }
        if (!replaced) {
            block += entry + '\0';
        }
    }
    if (current) {
        FreeEnvironmentStringsA(current);
    }
    for (const auto &[key, value] : extra) {
        block += key + "=" + value + '\0';
    }
    // The extra zero ends the block: A=1 and B=2 become A=1, zero, B=2, zero, zero.
    return block + '\0';
}

BOOL WINAPI OnConsoleEvent(DWORD) {
    InterlockedExchange(&stopFlag, 1);
    // TRUE marks the event as handled. Otherwise Ctrl+C would go on to the default handler, which
    // ends the process at once.
    return TRUE;
}

std::string ProgramData(const char *tail) {
    const char *base = std::getenv("ProgramData");
    return std::string(base && *base ? base : "C:\\ProgramData") + "\\tkraid" + tail;
}

} // namespace

std::unique_ptr<ChildProcess> StartChild(const std::string &program,
                                         const std::vector<std::string> &arguments,
                                         const ChildOptions &options) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string line = WindowsCommandLine(argv);
    std::string environment = EnvironmentBlock(options.extra);
    // The handles must be inheritable, and CreateProcess must be told to inherit, for the streams
    // to reach the child.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null =
        CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE error = INVALID_HANDLE_VALUE;
    if (!options.errorFile.empty()) {
        error = CreateFileA(options.errorFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null;
    startup.hStdOutput = null;
    // If the error file cannot be opened, the child writes to our own standard error.
    startup.hStdError = error != INVALID_HANDLE_VALUE ? error : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // While suspended, the child can start nothing, so no process of its own escapes the job it is
    // about to join.
    const BOOL started =
        CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                       environment.data(), nullptr, &startup, &info);
    // The child holds inherited copies by now. Ours would otherwise pile up with every start.
    for (HANDLE h : {null, error}) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    if (!started) {
        return nullptr;
    }
    // A process is in one job at a time here: a group's job is killed on close
    // like the children's job, so the child still ends with us.
    HANDLE group = options.ownGroup ? GroupJob() : nullptr;
    if (group) {
        AssignProcessToJobObject(group, info.hProcess);
    } else if (options.tiedToUs && ChildrenJob()) {
        AssignProcessToJobObject(ChildrenJob(), info.hProcess);
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    return std::make_unique<WindowsChild>(info.hProcess, info.dwProcessId, group);
}

std::optional<std::string> ProgramRefusal(const std::string &program) {
    const DWORD attributes = GetFileAttributesA(program.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return program + " does not exist.";
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return program + " is not a file.";
    }
    return std::nullopt;
}

// Windows has no sendmail to hand mail to; the monitor refuses mail settings
// at start there.
std::unique_ptr<ChildProcess>
StartChildReading(const std::string &, const std::vector<std::string> &, const std::string &) {
    return nullptr;
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // On entry this is the size of the buffer, on return the length of the name without its zero.
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size) || size == 0) {
        return "localhost";
    }
    return std::string(name, size);
}

std::string OwnProgram() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A path cut to fit returns MAX_PATH, so that value counts as a failure and not as a path.
    return n > 0 && n < MAX_PATH ? std::string(path, n) : std::string("tkraid.exe");
}

void SystemLog(const Event &e) {
    ReportToEventLog(e);
}

void CatchStopRequests() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() {
    // Comparing with 0 and storing 0 changes nothing; it serves as an atomic read.
    return InterlockedCompareExchange(&stopFlag, 0, 0) != 0;
}

void SleepUnlessStopped(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!StopRequested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

// What the service's thread shares with the dispatcher's and the handler.
struct ServiceRun {
    std::function<int()> monitor;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    int exitCode = 0;
    std::string failure;
};
// The dispatcher passes no pointer of ours to ServiceMain, so what RunAsService gives it and gets
// back travels through this one object.
ServiceRun service;

void ReportServiceState(DWORD state, DWORD waitHint = 0) {
    service.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    service.status.dwCurrentState = state;
    // Stop and shutdown are accepted only while running, so none arrives once a stop is under way.
    service.status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    service.status.dwWaitHint = waitHint;
    // Exit code 3 is reported as 3. Code 0 with a failure text is reported as 1, so that the
    // manager does not take an exception for a clean end.
    if (state == SERVICE_STOPPED && (service.exitCode != 0 || !service.failure.empty())) {
        service.status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        service.status.dwServiceSpecificExitCode = service.exitCode != 0 ? service.exitCode : 1;
    }
    ++service.status.dwCheckPoint;
    SetServiceStatus(service.handle, &service.status);
}

// Stop and shutdown end the monitor as SIGTERM does on Linux: the rounds
// stop and the work it runs is ended, to be resumed at the next start.
DWORD WINAPI OnServiceControl(DWORD control, DWORD, void *, void *) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // The handler only sets the flag and asks for up to 40 s; the monitor then returns on its
        // own thread and ServiceMain reports the end.
        InterlockedExchange(&stopFlag, 1);
        ReportServiceState(SERVICE_STOP_PENDING, 40000);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, char **) {
    service.handle = RegisterServiceCtrlHandlerExA(kServiceName, OnServiceControl, nullptr);
    if (!service.handle) {
        return;
    }
    ReportServiceState(SERVICE_START_PENDING, 10000);
    // Running is reported before the monitor is called, so an error at its start shows as a
    // service that stopped, not as one that failed to start.
    ReportServiceState(SERVICE_RUNNING);
    try {
        service.exitCode = service.monitor();
    } catch (const std::exception &error) {
        service.failure = error.what();
        Event e = MakeEvent(NowSeconds(), "ServiceFailed", -1,
                            std::string("the monitor service stopped: ") + error.what());
        e.severity = Severity::Critical;
        ReportToEventLog(e);
    }
    // The dispatcher may return as soon as this is reported, so `exitCode` and `failure` must be
    // set before.
    ReportServiceState(SERVICE_STOPPED);
}

} // namespace

bool HasServiceEntry() {
    return true;
}

int RunAsService(const std::function<int()> &monitor) {
    // Stored before the dispatcher starts, because ServiceMain reads it from another thread.
    service.monitor = monitor;
    char name[sizeof kServiceName];
    // The table wants a writable name, hence the copy; the pair of nulls ends the table.
    std::memcpy(name, kServiceName, sizeof name);
    const SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    // This call blocks until the service has stopped, so the results read below are final.
    if (!StartServiceCtrlDispatcherA(table)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            throw Failure("--service: only the service manager starts the monitor this way; "
                          "`tkraid service install` installs it, `tkraid monitor` runs it here.");
        }
        throw Failure("--service: cannot connect to the service manager (error " +
                      std::to_string(error) + ").");
    }
    if (!service.failure.empty()) {
        throw Failure(service.failure);
    }
    return service.exitCode;
}

std::string DefaultConfigPath() {
    if (const char *path = std::getenv("TKRAID_CONFIG"); path && *path) {
        return path;
    }
    // With ProgramData set to C:\ProgramData this is C:\ProgramData\tkraid\tkraid.toml, the same
    // for every user.
    return ProgramData("\\tkraid.toml");
}

std::string DefaultStateDirectory() {
    if (const char *path = std::getenv("TKRAID_STATE_DIR"); path && *path) {
        return path;
    }
    return ProgramData("");
}

double NowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string ReadableByOthers(const std::string &, bool) {
    return ""; // access is a matter of the file's ACL, set where it is made
}

} // namespace tkraid
