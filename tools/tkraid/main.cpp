// tkraid: the management command line for the arrays of TK RAID controllers.
// A client of the public API only.
#include <iostream>

#include <fmt/format.h>

#include "commands.h"
#include "console.h"

namespace {

using namespace tkraid;

constexpr int kUsage = 2;

int run_command(const CommandTable &table, const Context &context) {
    try {
        const int code = table.run(context);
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

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Manage the disk arrays of TK RAID controllers: list disks and arrays, create,\n"
                 "rebuild, resynchronise, initialise and remove arrays, follow their progress.",
                 "tkraid"};
    app.require_subcommand(1, 1);
    app.footer("Exit codes: 0 done, 1 refused or failed (reason on standard error), 2 usage.\n"
               "Run `tkraid COMMAND --help` for a command's options.");
    Context context;
    std::string machine;
    app.add_option("--machine", machine, "Emulated machine to use (sets TKRAID_MACHINE)")
        ->type_name("DIR");
    app.add_option("--controller", context.controller,
                   "Only controller N (default: lists show all)")
        ->type_name("N");
    CommandTable table(app, context);
    for (Registration registration : kRegistrations)
        registration(table);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : kUsage;
    }
    std::string problem = table.usage_problem();
    if (problem.empty() && app.count("--controller") && context.controller < 0)
        problem = "--controller: N counts from 0 (see `tkraid controllers`)";
    if (!problem.empty()) {
        fmt::print(stderr, "tkraid {}\nRun with --help for more information.\n", problem);
        return kUsage;
    }

    if (!machine.empty()) {
        if (!set_machine_directory(machine)) {
            fmt::print(stderr,
                       "tkraid: --machine names an emulated machine; this build has none.\n");
            return 1;
        }
        context.machine = machine;
    }
    context.out = take_standard_output();
    context.terminal = is_terminal(context.out);
    context.windowTitle = fmt::format("tkraid-{}", process_id());
    return run_command(table, context);
}
