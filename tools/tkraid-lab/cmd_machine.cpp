/*
 * Declares the commands that make a machine and describe it. The size stays text during parsing; a
 * usage check tests it first, and InitMachine converts it when the command runs.
 */
#include <memory>

#include "commands.h"

namespace lab {

namespace {

struct InitOptions {
    std::string dir;
    int controllers = 1;
    int disks = 4;
    std::string size = "64M";
};

bool InitMachine(const InitOptions &o, std::string *error) {
    uint64_t bytes = 0;
    if (!ParseSize(o.size, &bytes)) {
        *error = "bad size \"" + o.size + "\"";
        return false;
    }
    return Init(o.dir, o.controllers, o.disks, bytes, error);
}

} // namespace

void RegisterMachineCommands(CommandTable &table) {
    auto o = std::make_shared<InitOptions>();
    // The action ignores the target, because the new machine's directory is the command's own DIR
    // argument.
    CLI::App *init = table.Add(
        "init", "make a new machine",
        [o](const Target &, std::string *error) { return InitMachine(*o, error); },
        [o] {
            // Only the verdict is used here. A bad size is thus reported as a usage problem,
            // before any directory or image is made.
            uint64_t bytes = 0;
            return ParseSize(o->size, &bytes) ? std::string() : "bad size \"" + o->size + "\"";
        });
    init->add_option("DIR", o->dir)->required();
    init->add_option("--controllers", o->controllers)->check(CLI::Range(1, 32));
    init->add_option("--disks", o->disks)->check(CLI::Range(0, 14));
    init->add_option("--size", o->size, "disk size, e.g. 64M, 2G");

    table.Add("show", "describe the machine", Show);
}

} // namespace lab
