/*
 * Keeps the declared subcommands in a list and, once the command line is parsed, asks the CLI11
 * subcommands in turn which one was given. Declaring comes first, then parsing, then the usage
 * check and the run, which both look the command up afresh. The --json flags all write to one
 * shared context.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "commands.h"

namespace tkraid {

CLI::App *CommandTable::Add(const std::string &name, const std::string &help, CommandRun run,
                            UsageCheck check) {
    CLI::App *command = app_.add_subcommand(name, help);
    entries_.push_back({command, std::move(run), std::move(check)});
    return command;
}

void CommandTable::AddJsonFlag(CLI::App *command, const std::string &help) {
    command->add_flag("--json", shared_.json, help);
    // Add must have listed the command already; otherwise the flag would parse and UsageProblem
    // would then reject it.
    for (Entry &e : entries_) {
        if (e.command == command) {
            e.json = true;
        }
    }
}

const CommandTable::Entry *CommandTable::Chosen() const {
    for (const Entry &e : entries_) {
        if (e.command->parsed()) {
            return &e;
        }
    }
    return nullptr;
}

std::string CommandTable::UsageProblem() const {
    const Entry *e = Chosen();
    // No command chosen is not a usage problem here; Run throws for it.
    if (!e) {
        return "";
    }
    if (shared_.json && !e->json) {
        return fmt::format("{}: --json goes with the listings and `resync --check`",
                           e->command->get_name());
    }
    return e->check ? e->check() : std::string();
}

int CommandTable::Run(const Context &context) const {
    const Entry *e = Chosen();
    if (!e) {
        throw Failure("no command was chosen.");
    }
    return e->run(context);
}

CLI::Validator SecondsValidator() {
    return CLI::Validator(
        [](std::string &text) {
            char *end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // strtod stops at the first character it cannot use: "5s" leaves `end` on the s, and
            // empty text leaves it at the start.
            if (end == text.c_str() || *end != '\0') {
                return std::string("not a number of seconds");
            }
            // CLI11 takes an empty string as valid. NaN fails the comparison too and is refused.
            return value > 0 ? std::string() : std::string("must be more than 0 seconds");
        },
        "", "seconds");
}

} // namespace tkraid
