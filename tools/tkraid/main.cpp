// tkraid: the management command line for the arrays of TK RAID controllers.
// A client of the public API only.
#include <algorithm>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "commands.h"
#include "console.h"
#include "help_text.h"
#include "monitor_os.h"

namespace {

using namespace tkraid;

constexpr int kUsage = 2;

// Turns whatever the command throws as a std::exception into exit code 1. Each path flushes
// context.out first, so that output already produced comes before the message on standard error.
int RunCommand(const CommandTable &table, const Context &context) {
    try {
        const int code = table.Run(context);
        std::fflush(context.out);
        return code;
    } catch (const Failure &failure) {
        std::fflush(context.out);
        fmt::print(stderr, "tkraid: {}\n", failure.what());
        return 1;
    } catch (const std::exception &error) {
        std::fflush(context.out);
        fmt::print(stderr, "tkraid: unexpected error: {}\n", error.what());
        return 1;
    }
}

// Counts the single-letter insertions, deletions and replacements that turn a into b, keeping one
// row of the table: "disk" to "disks" is 1, "dsik" to "disk" is 2.
std::size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the value up and to the left, which the write to row[j - 1] has already replaced
        // in the row.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// "unknown command "disk"; did you mean "disks"?"
std::string UnknownCommand(const CLI::App &app, const std::string &word) {
    std::string nearest;
    std::size_t best = 3; // suggest only what is a slip away
    for (const CLI::App *command : app.get_subcommands({})) {
        const std::string &name = command->get_name();
        // A word that begins a command's name counts as one slip however short it is: "d" is four
        // letters from "disks" but scores 1. Otherwise a distance of 3 or more suggests nothing,
        // and on a tie the first command found stays.
        const std::size_t d = name.rfind(word, 0) == 0 ? 1 : EditDistance(word, name);
        if (d < best) {
            best = d;
            nearest = name;
        }
    }
    std::string text = fmt::format("unknown command \"{}\"", word);
    if (!nearest.empty()) {
        text += fmt::format("; did you mean \"{}\"?", nearest);
    }
    return text + " (`tkraid --help` lists the commands)";
}

// The first word on the command line that is not an option or its value,
// when no command was recognised.
std::string StrayWord(const CLI::App &app) {
    for (const std::string &word : app.remaining()) {
        if (!word.empty() && word[0] != '-') {
            return word;
        }
    }
    return "";
}

// The program, its options for every command, and its commands.
void DeclareProgram(CLI::App &app, Context &context, std::string &machine) {
    app.require_subcommand(1, 1);
    // Options of the program also after the command: `tkraid disks --machine DIR`.
    app.fallthrough();
    app.set_version_flag("-V,--version", "tkraid " TKRAID_TOOL_VERSION);
    app.footer(HelpFooter());
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return fmt::format("tkraid: {}\nRun with --help for more information.\n", e.what());
    });
    if (HasEmulatedMachine()) {
        app.add_option("--machine", machine, "Emulated machine to use (sets TKRAID_MACHINE)")
            ->type_name("DIR");
    }
    app.add_option("--controller", context.controller, "Only controller N (default: all)")
        ->type_name("N");
    app.add_flag("--json", context.json, "Print JSON, for the commands that list");
    app.add_option("--config", context.config, ConfigOptionHelp())->type_name("FILE");
    app.add_option("--state-dir", context.stateDir, StateDirOptionHelp())->type_name("DIR");
}

// `tkraid help [COMMAND]`: the exit code, or none for any other command line.
std::optional<int> ShowHelp(const CLI::App &app, int argc, char **argv) {
    if (argc < 2 || argc > 3 || std::string(argv[1]) != "help") {
        return std::nullopt;
    }
    const CLI::App *command = &app;
    for (const CLI::App *c : app.get_subcommands({})) {
        if (argc == 3 && c->get_name() == argv[2]) {
            command = c;
        }
    }
    if (argc == 2 || command != &app) {
        fmt::print("{}", command->help());
        return 0;
    }
    fmt::print(stderr, "tkraid: {}\n", UnknownCommand(app, argv[2]));
    return kUsage;
}

// Parses the command line: the exit code when it is not to run a command.
std::optional<int> Parse(CLI::App &app, const CommandTable &table, const Context &context, int argc,
                         char **argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const std::string word = app.get_subcommands().empty() ? StrayWord(app) : "";
        if (e.get_exit_code() != 0 && !word.empty()) {
            fmt::print(stderr, "tkraid: {}\n", UnknownCommand(app, word));
            return kUsage;
        }
        return app.exit(e) == 0 ? 0 : kUsage;
    }
    std::string problem = table.UsageProblem();
    if (problem.empty() && app.count("--controller") && context.controller < 0) {
        problem = "--controller: N counts from 0 (see `tkraid controllers`)";
    }
    if (!problem.empty()) {
        fmt::print(stderr, "tkraid: {}\nRun with --help for more information.\n", problem);
        return kUsage;
    }
    return std::nullopt;
}

// The context a command runs in: the machine named, the tool's files where
// none are named, standard output. False when --machine cannot be obeyed.
bool PrepareContext(Context &context, const std::string &machine) {
    if (!machine.empty()) {
        if (!SetMachineDirectory(machine)) {
            fmt::print(stderr,
                       "tkraid: --machine names an emulated machine; this build has none.\n");
            return false;
        }
        context.machine = machine;
    }
    if (context.config.empty()) {
        context.config = DefaultConfigPath();
    }
    if (context.stateDir.empty()) {
        context.stateDir = DefaultStateDirectory();
    }
    context.out = TakeStandardOutput();
    context.terminal = IsTerminal(context.out);
    context.windowTitle = fmt::format("tkraid-{}", ProcessId());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Manage the disk arrays of TK RAID controllers: list disks and arrays, create,\n"
                 "rebuild, resynchronise, initialise and remove arrays, follow their progress.",
                 "tkraid"};
    Context context;
    std::string machine;
    DeclareProgram(app, context, machine);
    CommandTable table(app, context);
    for (Registration registration : kRegistrations) {
        registration(table);
    }
    if (const std::optional<int> code = ShowHelp(app, argc, argv)) {
        return *code;
    }
    if (const std::optional<int> code = Parse(app, table, context, argc, argv)) {
        return *code;
    }
    if (!PrepareContext(context, machine)) {
        return 1;
    }
    return RunCommand(table, context);
}
