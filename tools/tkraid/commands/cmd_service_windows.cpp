// tkraid service install|remove|status: `tkraid monitor` as a Windows service,
// started by the service manager at boot, stopped by it at shutdown.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <windows.h>

#include "command_line.h"
#include "commands.h"
#include "monitor_os.h"
#include "service_name.h"
#include "windows_event_log.h"

namespace tkraid {

namespace {

// ShowStatus returns this for every state but running, so a service that is starting or paused
// gives 3 as well.
constexpr int kStatusNotRunning = 3; // as an init script's status says "stopped"
// How long Remove waits for the service to stop before it gives up and leaves it installed.
constexpr double kStopSeconds = 60;

struct ServiceOptions {
    bool manual = false;
    // Appended to the service's command line as given, after `monitor --service`.
    std::vector<std::string> monitorOptions;
};

// Closes handles of the manager and of a service alike. unique_ptr calls it only for a handle that
// is not null, so a failed open needs no special care.
struct CloseService {
    void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, CloseService>;

std::string SystemError(DWORD code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    // n is 0 when the system has no text for the code; the message is then empty and reads
    // "failed" below.
    std::string message(text, n);
    // System texts end in a full stop and a line break, which would spoil the sentences they are
    // put into: "Access is denied." with its line break and code 5 becomes "Access is denied
    // (error 5)".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' ')) {
        message.pop_back();
    }
    return fmt::format("{} (error {})", message.empty() ? "failed" : message, code);
}

ServiceHandle OpenManager(DWORD access) {
    ServiceHandle scm(OpenSCManagerA(nullptr, nullptr, access));
    if (!scm) {
        // Saved at once, since a later system call may replace the thread's last error.
        const DWORD error = GetLastError();
        throw Failure(fmt::format("cannot open the service manager: {}{}.", SystemError(error),
                                  error == ERROR_ACCESS_DENIED ? "; run as administrator" : ""));
    }
    return scm;
}

// Paths the service reads are absolute: it runs in the system folder.
std::string Absolute(const std::string &path) {
    std::error_code error;
    // The overload with an error code does not throw for a path it cannot resolve; such a path is
    // used as it was given.
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    return error ? path : full.string();
}

// The service's command line: this program, the files the command was given
// (the defaults stay implicit), `monitor --service` and the monitor's options.
std::string ServiceCommandLine(const Context &context, const ServiceOptions &o) {
    // The order counts: the program first, then the options for its files, then the subcommand
    // with its own options. With another configuration file the list is program, --config, its
    // absolute path, monitor, --service.
    std::vector<std::string> argv{OwnProgram()};
    if (context.config != DefaultConfigPath()) {
        argv.insert(argv.end(), {"--config", Absolute(context.config)});
    }
    if (context.stateDir != DefaultStateDirectory()) {
        argv.insert(argv.end(), {"--state-dir", Absolute(context.stateDir)});
    }
    argv.insert(argv.end(), {"monitor", "--service"});
    argv.insert(argv.end(), o.monitorOptions.begin(), o.monitorOptions.end());
    // The service manager stores one string and not a list, so the arguments are joined here.
    return WindowsCommandLine(argv);
}

SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // A failed query throws, so callers never take the zeroed structure for a real state.
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status),
                              sizeof status, &needed)) {
        throw Failure(fmt::format("cannot query the service {}: {}.", kServiceName,
                                  SystemError(GetLastError())));
    }
    return status;
}

int Install(const Context &context, const ServiceOptions &o) {
    const ServiceHandle scm = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    // Built before the service is created, so a failure here leaves nothing behind.
    const std::string line = ServiceCommandLine(context, o);
    const DWORD start = o.manual ? SERVICE_DEMAND_START : SERVICE_AUTO_START;
    // Creation is tried first, and its error tells a new install from an existing one. The null
    // account name makes the service run as LocalSystem.
    ServiceHandle service(CreateServiceA(
        scm.get(), kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        start, SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    bool updated = false;
    if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
        // Installing again brings an installed service up to this program and options.
        service.reset(OpenServiceA(scm.get(), kServiceName, SERVICE_ALL_ACCESS));
        // Null arguments leave those settings as they are, so an account or dependency set by hand
        // survives. A service that is running keeps its old command line until it is started
        // again.
        updated =
            service && ChangeServiceConfigA(service.get(), SERVICE_WIN32_OWN_PROCESS, start,
                                            SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr,
                                            nullptr, nullptr, nullptr, kServiceDisplayName);
        // Covers both steps: when the open fails, the change is not tried and updated stays false,
        // so the last error belongs to the call that failed.
        if (!updated) {
            throw Failure(fmt::format("cannot change the service {}: {}.", kServiceName,
                                      SystemError(GetLastError())));
        }
    } else if (!service) {
        throw Failure(fmt::format("cannot install the service {}: {}.", kServiceName,
                                  SystemError(GetLastError())));
    }
    // A writable array, because the structure takes a pointer to non-const characters.
    char description[] = "Watches the RAID arrays, reports their events to the event log, "
                         "rebuilds onto hot spares and resumes interrupted work.";
    SERVICE_DESCRIPTIONA text{description};
    ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
    // Comes once the service exists, so a failure here leaves it installed, as the message says.
    // Running install again takes the update branch and tries the source once more.
    const std::string problem = RegisterEventLogSource(OwnProgram());
    if (!problem.empty()) {
        throw Failure(fmt::format("the service {} is installed, but the event source is not: {}.",
                                  kServiceName, problem));
    }
    fmt::print(context.out, "{} the service {} ({}): {}\n", updated ? "Updated" : "Installed",
               kServiceName, o.manual ? "started by hand" : "starts at boot", line);
    fmt::print(context.out,
               "Start it with `sc start {}`; its events go to the Application event "
               "log under the source tkraid.\n",
               kServiceName);
    return 0;
}

// Waits until the service has stopped; false when it has not within the time.
bool WaitStopped(SC_HANDLE service, double seconds) {
    // The steady clock keeps a change of the system time from cutting the wait short or stretching
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The state is asked before the deadline is looked at, so a service already stopped gives true
    // at once. At 200 ms a round, 60 seconds allow about 300 looks. A failed query leaves through
    // the Failure that Status throws.
    while (Status(service).dwCurrentState != SERVICE_STOPPED) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

int Remove(const Context &context) {
    const ServiceHandle scm = OpenManager(SC_MANAGER_CONNECT);
    // Asks for just the rights used below: to stop, to query and to delete.
    const ServiceHandle service(
        OpenServiceA(scm.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        // Removing a service that is not there counts as done, so the command can be repeated
        // without an error.
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
            fmt::print(context.out, "The service {} is not installed.\n", kServiceName);
            return 0;
        }
        throw Failure(fmt::format("cannot open the service {}: {}.", kServiceName,
                                  SystemError(GetLastError())));
    }
    if (Status(service.get()).dwCurrentState != SERVICE_STOPPED) {
        SERVICE_STATUS ignored{};
        // The result is not used, because the wait below decides: a service that was already
        // stopping refuses the request but still reaches the stopped state.
        ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);
        // The wait comes before the deletion because DeleteService only marks a running service:
        // its entry would stay until it has stopped and its open handles are closed.
        if (!WaitStopped(service.get(), kStopSeconds)) {
            throw Failure(fmt::format("the service {} did not stop within {} s; not removed.",
                                      kServiceName, kStopSeconds));
        }
    }
    if (!DeleteService(service.get())) {
        throw Failure(fmt::format("cannot remove the service {}: {}.", kServiceName,
                                  SystemError(GetLastError())));
    }
    fmt::print(context.out,
               "Removed the service {}; the configuration and the event log are kept.\n",
               kServiceName);
    return 0;
}

const char *StateWord(DWORD state) {
    switch (state) {
    case SERVICE_RUNNING:
        return "running";
    case SERVICE_START_PENDING:
        return "starting";
    case SERVICE_STOP_PENDING:
        return "stopping";
    case SERVICE_STOPPED:
        return "stopped";
    // Pausing, paused and resuming all read as "paused", as would any value not listed above.
    default:
        return "paused";
    }
}

// The start type and command line, where the service manager tells them.
void PrintConfig(const Context &context, SC_HANDLE service) {
    DWORD needed = 0;
    // This call has no buffer and is expected to fail; it is made for the size it leaves in
    // needed.
    QueryServiceConfigA(service, nullptr, 0, &needed);
    // The strings that config points to lie in this same buffer, so it must outlive their use.
    // Adding the structure's size keeps it large enough for the structure even when needed is 0.
    std::vector<char> buffer(needed + sizeof(QUERY_SERVICE_CONFIGA));
    auto *config = reinterpret_cast<QUERY_SERVICE_CONFIGA *>(buffer.data());
    if (needed == 0 ||
        !QueryServiceConfigA(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
        // Gives up quietly: the state has already been printed, and ShowStatus still returns its
        // exit code.
        return;
    }
    // A start type that is neither automatic nor by hand shows as disabled.
    const char *start = config->dwStartType == SERVICE_AUTO_START     ? "at boot"
                        : config->dwStartType == SERVICE_DEMAND_START ? "by hand"
                                                                      : "never (disabled)";
    fmt::print(context.out, "Starts: {}\nCommand: {}\n", start,
               config->lpBinaryPathName ? config->lpBinaryPathName : "");
}

int ShowStatus(const Context &context) {
    const ServiceHandle scm = OpenManager(SC_MANAGER_CONNECT);
    const ServiceHandle service(
        OpenServiceA(scm.get(), kServiceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!service) {
        // Unlike in Remove, a service that is not installed is a failure here, since there is no
        // state to show.
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
            throw Failure(fmt::format("the service {} is not installed (`tkraid service install` "
                                      "installs it).",
                                      kServiceName));
        }
        throw Failure(fmt::format("cannot open the service {}: {}.", kServiceName,
                                  SystemError(GetLastError())));
    }
    // One snapshot serves the state, the process, the exit code and the return value, so they
    // agree even if the service changes meanwhile.
    const SERVICE_STATUS_PROCESS status = Status(service.get());
    fmt::print(context.out, "{}: {}", kServiceName, StateWord(status.dwCurrentState));
    // The process number is 0 when no process runs for the service.
    if (status.dwProcessId != 0) {
        fmt::print(context.out, " (process {})", status.dwProcessId);
    }
    // A service can report a code of its own: dwWin32ExitCode then holds
    // ERROR_SERVICE_SPECIFIC_ERROR and the real code is in the other field. Otherwise the Win32
    // code is itself the reason.
    if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode != NO_ERROR) {
        fmt::print(context.out, ", last stop with exit code {}",
                   status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                       ? status.dwServiceSpecificExitCode
                       : status.dwWin32ExitCode);
    }
    fmt::print(context.out, "\n");
    PrintConfig(context, service.get());
    return status.dwCurrentState == SERVICE_RUNNING ? 0 : kStatusNotRunning;
}

} // namespace

void RegisterService(CommandTable &table) {
    auto o = std::make_shared<ServiceOptions>();
    // The callback has to be given to Add before the subcommands exist, so it captures these
    // shared holders, which are filled further down. When it runs, parsed() tells which subcommand
    // was named.
    auto install = std::make_shared<CLI::App *>();
    auto remove = std::make_shared<CLI::App *>();
    CLI::App *group = table.Add("service", "Run the monitor as a Windows service",
                                [o, install, remove](const Context &context) {
                                    if ((*install)->parsed()) {
                                        return Install(context, *o);
                                    }
                                    if ((*remove)->parsed()) {
                                        return Remove(context);
                                    }
                                    return ShowStatus(context);
                                });
    // Exactly one subcommand is required, so when neither install nor remove was parsed, the
    // callback's last branch can only mean status.
    group->require_subcommand(1, 1);
    *install = group->add_subcommand("install",
                                     "Install (or update) the service and the event log's source");
    (*install)->add_flag("--manual", o->manual, "Start it by hand only, not at boot");
    (*install)
        ->add_option("monitor-options", o->monitorOptions,
                     "Options of `tkraid monitor` for the service, after --")
        ->type_name("OPTION");
    *remove =
        group->add_subcommand("remove", "Stop and remove the service (files and events are kept)");
    // No pointer is kept for this one, as the callback reaches it by ruling out the other two.
    group->add_subcommand("status", "Show whether the service runs, how it starts and its command");
}

} // namespace tkraid
