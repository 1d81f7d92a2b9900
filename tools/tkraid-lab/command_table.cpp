/*
 * Keeps each command's CLI11 object together with its action and optional usage check. Commands
 * are added before parsing; afterwards UsageProblem and Run both look up the parsed one through
 * Chosen.
 */
#include "commands.h"

namespace lab {

CLI::App *CommandTable::Add(const std::string &name, const std::string &help, CommandRun run,
                            UsageCheck check, CLI::App *parent) {
    CLI::App *command = (parent ? *parent : app_).add_subcommand(name, help);
    entries_.push_back({command, std::move(run), std::move(check)});
    return command;
}

CLI::App *CommandTable::AddGroup(const std::string &name, const std::string &help) {
    CLI::App *group = app_.add_subcommand(name, help);
    // The group has no entry of its own, so without a word below it Chosen would find nothing to
    // run.
    group->require_subcommand(1);
    return group;
}

const CommandTable::Entry *CommandTable::Chosen() const {
    // If several commands were parsed, the one declared first is taken.
    for (const Entry &e : entries_) {
        if (e.command->parsed()) {
            return &e;
        }
    }
    return nullptr;
}

std::string CommandTable::UsageProblem() const {
    const Entry *e = Chosen();
    return e && e->check ? e->check() : std::string();
}

bool CommandTable::Run(const Target &target, std::string *error) const {
    const Entry *e = Chosen();
    if (!e) {
        *error = "no command was chosen";
        return false;
    }
    return e->run(target, error);
}

} // namespace lab
