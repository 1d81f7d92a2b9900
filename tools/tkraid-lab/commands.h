// The tkraid-lab commands. Each cmd_*.cpp declares its commands and their
// options in one registration function; main.cpp calls every registration,
// parses the command line and runs the command chosen.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "lab.h"

namespace lab {

// A command's work once its options are parsed: true, or false with `error` set.
using CommandRun = std::function<bool(const Target &target, std::string *error)>;
// A problem with the parsed options (exit code 2), or "".
using UsageCheck = std::function<std::string()>;

class CommandTable {
public:
    explicit CommandTable(CLI::App &app) : app_(app) {}

    // Declares a command under `parent` (the program itself unless given).
    CLI::App *Add(const std::string &name, const std::string &help, CommandRun run,
                  UsageCheck check = {}, CLI::App *parent = nullptr);
    // Declares a word that only groups commands (e.g. `registry set`).
    CLI::App *AddGroup(const std::string &name, const std::string &help);

    // After parsing: the chosen command's usage problem, or "".
    std::string UsageProblem() const;
    // Runs the chosen command; false with `error` set when it failed.
    bool Run(const Target &target, std::string *error) const;

private:
    struct Entry {
        CLI::App *command;
        CommandRun run;
        UsageCheck check;
    };
    const Entry *Chosen() const;

    CLI::App &app_;
    std::vector<Entry> entries_;
};

using Registration = void (*)(CommandTable &table);

void RegisterMachineCommands(CommandTable &table);    // init, show
void RegisterDiskCommands(CommandTable &table);       // plug, unplug, fail, os-disk
void RegisterControllerCommands(CommandTable &table); // set-status, registry, fault
void RegisterArrayCommands(CommandTable &table);      // dirty, write-array, read-array
void RegisterMountCommands(CommandTable &table);      // mount, umount

// The order of the commands in --help.
inline constexpr Registration kRegistrations[] = {
    RegisterMachineCommands, RegisterDiskCommands,  RegisterControllerCommands,
    RegisterArrayCommands,   RegisterMountCommands,
};

} // namespace lab
