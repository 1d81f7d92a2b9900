// The commands room, the top of tkraid: the command table and one file per
// command. A command parses its options, asks the views for what it needs,
// and hands long or unattended work to run_work.cpp, the care loop or the
// server; the rooms below it know nothing of the command line.
//
// The tkraid commands. Each cmd_*.cpp declares its commands and their options
// in one registration function; main.cpp calls every registration, parses the
// command line and runs the command chosen. A new command is one file here,
// one line in kRegistrations and one in CMakeLists.txt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "levels.h"
#include "session.h"

namespace tkraid {

// A command's work once its options are parsed: the exit code, or throws Failure.
using CommandRun = std::function<int(const Context &)>;
// A combination of options the parser cannot express: the problem, or "".
using UsageCheck = std::function<std::string()>;

// The commands declared so far, and the options every command shares.
class CommandTable {
public:
    CommandTable(CLI::App &app, Context &shared) : app_(app), shared_(shared) {}

    // Declares a command; `run` does its work when it is the one chosen.
    CLI::App *Add(const std::string &name, const std::string &help, CommandRun run,
                  UsageCheck check = {});
    // Gives a command the --json flag (written to the shared context).
    void AddJsonFlag(CLI::App *command, const std::string &help);
    bool JsonOutput() const { return shared_.json; }

    // After parsing: the chosen command's usage problem, or "".
    std::string UsageProblem() const;
    // Runs the chosen command.
    int Run(const Context &context) const;

private:
    struct Entry {
        CLI::App *command;
        CommandRun run;
        UsageCheck check;
        bool json = false; // takes --json
    };
    const Entry *Chosen() const;

    CLI::App &app_;
    Context &shared_;
    std::vector<Entry> entries_;
};

using Registration = void (*)(CommandTable &table);

void RegisterListings(CommandTable &table); // controllers, disks, arrays
void RegisterCreate(CommandTable &table);
void RegisterRebuild(CommandTable &table);
void RegisterResync(CommandTable &table);
void RegisterInit(CommandTable &table);
void RegisterRemove(CommandTable &table);
void RegisterWatch(CommandTable &table);
void RegisterServe(CommandTable &table); // nothing where the HTTP server is not built
void RegisterMonitor(CommandTable &table);
void RegisterEvents(CommandTable &table);
void RegisterSpare(CommandTable &table);
void RegisterShow(CommandTable &table);
void RegisterStatus(CommandTable &table);
void RegisterService(CommandTable &table); // nothing where the monitor is no system service

// The order of the commands in --help.
inline constexpr Registration kRegistrations[] = {
    RegisterListings, RegisterStatus, RegisterShow,   RegisterCreate,  RegisterRebuild,
    RegisterResync,   RegisterInit,   RegisterRemove, RegisterWatch,   RegisterMonitor,
    RegisterEvents,   RegisterSpare,  RegisterServe,  RegisterService,
};

// What Ctrl-C during long work says: the work ("the rebuild of array 0
// "r"") and the command that continues it.
struct StopNotice {
    std::string work;
    std::string resume;
};
// The notice for work of `taskKind` on `array`, which continues as the
// matching `--resume` command.
StopNotice StopNoticeFor(const Context &context, const DiskArrayInfo &array, unsigned taskKind);

// Runs one blocking follow-up call of the library with a progress window
// under the context's title and a progress display; returns the call's result.
// Ctrl-C meanwhile prints `stop` with the percentage reached and ends the process.
int RunWithProgress(const Context &context, unsigned phase, std::uint64_t totalBytes,
                    const StopNotice &stop, const std::function<int(const char *windowTitle)> &work,
                    std::uint32_t *lastPercent = nullptr);

// After long work on the array named `name` did not finish: what the
// inventory says now. Returns when the array is ready after all (another
// process finished the work); otherwise throws Failure with advice that
// works as printed (the command that continues it, or that the array is gone).
void CheckFinished(const Context &context, ControllerHandle handle, const std::string &name,
                   const std::string &work);

// A number of seconds above 0, with a plain message otherwise.
CLI::Validator SecondsValidator();

} // namespace tkraid
