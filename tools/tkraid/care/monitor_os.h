// What the monitor needs from the operating system: child processes started
// without a shell, the system log,
// stop requests, and where the tool keeps its files. One implementation file
// per operating system.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events.h"

namespace tkraid {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A process started with an argument vector (never through a shell). Its
// standard output goes to the null device; standard error is inherited
// unless ChildOptions::errorFile names a file for it.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // The exit code once it has ended (-1 when a signal ended it), else nothing.
    virtual std::optional<int> Poll() = 0;
    // Waits at most `seconds`; ends it by force after that (with its whole
    // group when it has one). Returns the exit code.
    virtual int Wait(double seconds) = 0;
    // Asks it to stop (SIGTERM; on Windows it is ended).
    virtual void Stop() = 0;
    virtual long Id() const = 0;
};

struct ChildOptions {
    Environment extra;     // added to the current environment
    bool tiedToUs = true;  // the child ends when this process dies, also when it is killed
    bool ownGroup = false; // a process group of its own (a job on Windows), ended whole
    std::string errorFile; // standard error goes to this file (made or emptied); empty: inherited
};

// `program` is run with `arguments` (not including the program name).
// Nothing when it cannot be started.
std::unique_ptr<ChildProcess> StartChild(const std::string &program,
                                         const std::vector<std::string> &arguments,
                                         const ChildOptions &options = {});

// Why `program` cannot be run as a --program (missing, not a file, not
// executable), or nothing when it can.
std::optional<std::string> ProgramRefusal(const std::string &program);

// Like StartChild, with `input` as the child's standard input (read from a
// file the child inherits, so that a child that reads nothing cannot block
// or break us). Nothing where it cannot be started.
std::unique_ptr<ChildProcess> StartChildReading(const std::string &program,
                                                const std::vector<std::string> &arguments,
                                                const std::string &input);

// The path of the running program, to start more of itself.
std::string OwnProgram();

// This machine's name, for messages that leave it.
std::string HostName();

// Writes one event to the system log: journald with the event's fields
// where it runs, else syslog; the event log on Windows.
void SystemLog(const Event &event);

// SIGTERM and SIGINT (console control events on Windows) set a flag instead
// of ending the process.
void CatchStopRequests();
bool StopRequested();
// Sleeps up to `seconds`, less when a stop is requested.
void SleepUnlessStopped(double seconds);

// Whether this build runs the monitor as a system service (--service, and
// the `service` command): Windows' service manager; on Linux systemd runs
// `tkraid monitor` as it is.
bool HasServiceEntry();
// Connects to the service manager and runs `monitor` as the service's work
// until it returns; a stop or shutdown from the manager is a stop request.
// Returns the monitor's exit code. Throws Failure when the process was not
// started by the service manager.
int RunAsService(const std::function<int()> &monitor);

// Where the tool's files are when no option names them: the configuration
// file (spares) and the directory of the event log and the monitor's lock.
std::string DefaultConfigPath();
std::string DefaultStateDirectory();

// The sentence that says who else may read a file that holds a secret (a
// token, a private key): every user, or with `groupToo` also the file's
// group; "" when nobody else may (or the system does not tell by mode bits).
std::string ReadableByOthers(const std::string &path, bool groupToo);

// Seconds since the epoch.
double NowSeconds();

} // namespace tkraid
