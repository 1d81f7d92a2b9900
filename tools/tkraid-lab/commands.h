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
    CLI::App *add(const std::string &name, const std::string &help, CommandRun run,
                  UsageCheck check = {}, CLI::App *parent = nullptr);
    // Declares a word that only groups commands (e.g. `registry set`).
    CLI::App *add_group(const std::string &name, const std::string &help);

    // After parsing: the chosen command's usage problem, or "".
    std::string usage_problem() const;
    // Runs the chosen command; false with `error` set when it failed.
    bool run(const Target &target, std::string *error) const;

private:
    struct Entry {
        CLI::App *command;
        CommandRun run;
        UsageCheck check;
    };
    const Entry *chosen() const;

    CLI::App &app_;
    std::vector<Entry> entries_;
};

using Registration = void (*)(CommandTable &table);

void register_machine_commands(CommandTable &table);    // init, show
void register_disk_commands(CommandTable &table);       // plug, unplug, fail, os-disk
void register_controller_commands(CommandTable &table); // set-status, registry, fault
void register_array_commands(CommandTable &table);      // dirty, write-array, read-array
void register_mount_commands(CommandTable &table);      // mount, umount

// The order of the commands in --help.
inline constexpr Registration kRegistrations[] = {
    register_machine_commands, register_disk_commands,  register_controller_commands,
    register_array_commands,   register_mount_commands,
};

} // namespace lab
