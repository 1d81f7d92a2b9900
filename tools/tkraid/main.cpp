// tkraid: the management command line for the arrays of TK RAID controllers.
// A client of the public API only.
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "commands.h"
#include "console.h"

namespace {

using namespace tkraid;

constexpr int kUsage = 2;

struct Parsed {
    Context context;
    std::string machine;
    bool json = false;
    CreateOptions create;
    WorkOptions work;
    WatchOptions watch;
};

CLI::App *listing(CLI::App &app, const char *name, const char *help, Parsed &p) {
    CLI::App *sub = app.add_subcommand(name, help);
    sub->add_flag("--json", p.json, "Print JSON (schema in docs/TKRAID.md)");
    return sub;
}

void add_create(CLI::App &app, Parsed &p) {
    CLI::App *c = app.add_subcommand("create", "Create an array (--resume: finish one)");
    c->add_option("NAME", p.create.name, "Name of the new array (at most 16 characters)")
        ->required();
    c->add_option("--level", p.create.level, "raid0, raid1, raid10, jbod or raid5")
        ->type_name("LEVEL")
        ->check(CLI::IsMember({"raid0", "raid1", "raid10", "jbod", "raid5"}, CLI::ignore_case)
                    .description(""));
    c->add_option("--disks", p.create.disks, "Member disks in slot order, e.g. 0,1")
        ->type_name("LIST");
    c->add_option("--block", p.create.block, "Stripe block size, 4K to 128K (default 64K)")
        ->type_name("SIZE");
    c->add_option("--from-disk", p.create.fromDisk,
                  "Build the array over this disk, keeping its data")
        ->type_name("N");
    c->add_flag("-y,--yes", p.create.yes, "Do not ask before destroying data");
    c->add_flag("--resume", p.create.resume, "Continue the interrupted creation of array NAME");
}

// A number of seconds above 0, with a plain message otherwise.
CLI::Validator seconds() {
    return CLI::Validator(
        [](std::string &text) {
            char *end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0')
                return std::string("not a number of seconds");
            return value > 0 ? std::string() : std::string("must be more than 0 seconds");
        },
        "", "seconds");
}

void add_work(CLI::App &app, Parsed &p) {
    CLI::App *r = app.add_subcommand("rebuild", "Rebuild a degraded array onto a free disk");
    r->add_option("ARRAY", p.work.array, "Array number or name (see `tkraid arrays`)")->required();
    r->add_option("--disk", p.work.disk, "The free disk to rebuild onto")->type_name("N");
    r->add_flag("--resume", p.work.resume, "Continue an interrupted rebuild");

    CLI::App *s = app.add_subcommand("resync", "Bring mirror members that differ back in step");
    s->add_option("ARRAY", p.work.array, "Only this array (number or name)");
    s->add_flag("--check", p.work.checkOnly, "Only list what needs resynchronising");
    s->add_flag("--json", p.json, "With --check: print JSON");
    s->add_option("--disk", p.work.disk, "With --resume: the member being copied onto")
        ->type_name("N");
    s->add_flag("--resume", p.work.resume, "Continue an interrupted resync of ARRAY");

    CLI::App *i = app.add_subcommand("init", "Initialise the parity of a RAID 5 array");
    i->add_option("ARRAY", p.work.array, "Array number or name")->required();
    i->add_flag("--resume", p.work.resume, "Continue an interrupted initialisation");

    CLI::App *m = app.add_subcommand("remove", "Remove an array; its disks become plain disks");
    m->add_option("ARRAY", p.work.array, "Array number or name")->required();
    m->add_flag("-y,--yes", p.work.yes, "Do not ask before destroying data");

    CLI::App *w = app.add_subcommand("watch", "Follow the tasks under way until none runs");
    w->add_option("--interval", p.watch.interval, "Seconds between refreshes (default 1)")
        ->check(seconds())
        ->type_name("SECONDS");
    w->add_option("--stalled-after", p.watch.stalledAfter,
                  "Stop when nothing moved this long (default 30)")
        ->check(seconds())
        ->type_name("SECONDS");
}

int dispatch(CLI::App &app, Parsed &p) {
    const auto is = [&app](const char *name) { return app.got_subcommand(name); };
    if (is("controllers"))
        return list_controllers(p.context);
    if (is("disks"))
        return list_disks(p.context);
    if (is("arrays"))
        return list_arrays(p.context);
    if (is("create"))
        return create_array(p.context, p.create);
    if (is("rebuild"))
        return rebuild_array(p.context, p.work);
    if (is("resync"))
        return resync_arrays(p.context, p.work);
    if (is("init"))
        return init_array(p.context, p.work);
    if (is("remove"))
        return remove_array(p.context, p.work);
    return watch_arrays(p.context, p.watch);
}

// Combinations CLI11 cannot express; a message and exit code 2 when wrong.
bool usage_ok(CLI::App &app, const Parsed &p) {
    const char *problem = nullptr;
    if (app.got_subcommand("create") && !p.create.resume &&
        (p.create.level.empty() || p.create.disks.empty()))
        problem = "create: --level and --disks are needed (or --resume to continue a creation)";
    if (app.got_subcommand("rebuild") && !p.work.resume && !p.work.disk)
        problem = "rebuild: --disk N names the disk to rebuild onto";
    if (app.count("--controller") && p.context.controller < 0)
        problem = "--controller: N counts from 0 (see `tkraid controllers`)";
    if (app.got_subcommand("resync") && p.json && !p.work.checkOnly)
        problem = "resync: --json goes with --check";
    if (!problem)
        return true;
    fmt::print(stderr, "tkraid {}\nRun with --help for more information.\n", problem);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Manage the disk arrays of TK RAID controllers: list disks and arrays, create,\n"
                 "rebuild, resynchronise, initialise and remove arrays, follow their progress.",
                 "tkraid"};
    app.require_subcommand(1, 1);
    app.footer("Exit codes: 0 done, 1 refused or failed (reason on standard error), 2 usage.\n"
               "Run `tkraid COMMAND --help` for a command's options.");
    Parsed p;
    app.add_option("--machine", p.machine, "Emulated machine to use (sets TKRAID_MACHINE)")
        ->type_name("DIR");
    app.add_option("--controller", p.context.controller,
                   "Only controller N (default: lists show all)")
        ->type_name("N");
    listing(app, "controllers", "List the controllers found", p);
    listing(app, "disks", "List the disks and what they hold", p);
    listing(app, "arrays", "List the arrays and the work under way", p);
    add_create(app, p);
    add_work(app, p);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : kUsage;
    }
    if (!usage_ok(app, p))
        return kUsage;

    p.context.json = p.json;
    if (!p.machine.empty()) {
        if (!set_machine_directory(p.machine)) {
            fmt::print(stderr,
                       "tkraid: --machine names an emulated machine; this build has none.\n");
            return 1;
        }
        p.context.machine = p.machine;
    }
    p.context.out = take_standard_output();
    p.context.terminal = is_terminal(p.context.out);
    p.context.windowTitle = fmt::format("tkraid-{}", process_id());
    try {
        const int code = dispatch(app, p);
        std::fflush(p.context.out);
        return code;
    } catch (const Failure &failure) {
        std::fflush(p.context.out);
        fmt::print(stderr, "tkraid: {}\n", failure.what());
        return 1;
    } catch (const std::exception &error) {
        std::fflush(p.context.out);
        fmt::print(stderr, "tkraid: unexpected error: {}\n", error.what());
        return 1;
    }
}
