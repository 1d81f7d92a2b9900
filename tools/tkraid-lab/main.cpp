// tkraid-lab: command line over the lab operations. Exit codes: 0 done,
// 1 the operation failed, 2 bad arguments.
#include "commands.h"
#include "port.h"

#include <cstdio>

// Options are declared, commands registered, the line parsed and its usage checked before the one
// chosen operation runs, so bad arguments end with 2 and touch no machine.
int main(int argc, char **argv) {
    CLI::App app{"Make and change emulated TKRaid machines"};
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", "tkraid-lab " TKRAID_TOOL_VERSION);
    std::string machine;
    int port = -1;
    app.add_option("--machine", machine, "machine directory (default: $TKRAID_MACHINE)");
    app.add_option("--controller", port, "controller port (default: the first)")
        ->check(CLI::Range(0, 31));
    lab::CommandTable table(app);
    for (lab::Registration registration : lab::kRegistrations) {
        registration(table);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A word that names no command: say so, not only that one is missing.
        std::vector<std::string> rest = app.remaining();
        // A leading dash marks a mistyped option, which is left to the parser's own message:
        // `frob` is reported here, `--frob` is not.
        if (app.get_subcommands().empty() && !rest.empty() && rest[0].rfind('-', 0) != 0) {
            std::fprintf(stderr, "tkraid-lab: unknown command \"%s\"\n", rest[0].c_str());
            return 2;
        }
        // Help and version requests also arrive as ParseError, with exit code 0; the parser's
        // other codes are folded into 2.
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    const std::string problem = table.UsageProblem();
    if (!problem.empty()) {
        std::fprintf(stderr, "tkraid-lab: %s\n", problem.c_str());
        return 2;
    }
    // A --machine value wins over MachineDirectory(); port stays -1 unless --controller was given.
    const lab::Target t{machine.empty() ? tkemu::MachineDirectory() : machine, port};
    std::string error;
    const bool ok = table.Run(t, &error);
    if (!ok) {
        std::fprintf(stderr, "tkraid-lab: %s\n", error.c_str());
    }
    return ok ? 0 : 1;
}
