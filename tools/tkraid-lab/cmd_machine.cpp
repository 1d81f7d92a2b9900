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

bool init_machine(const InitOptions &o, std::string *error) {
    uint64_t bytes = 0;
    if (!ParseSize(o.size, &bytes)) {
        *error = "bad size \"" + o.size + "\"";
        return false;
    }
    return Init(o.dir, o.controllers, o.disks, bytes, error);
}

} // namespace

void register_machine_commands(CommandTable &table) {
    auto o = std::make_shared<InitOptions>();
    CLI::App *init = table.add(
        "init", "make a new machine",
        [o](const Target &, std::string *error) { return init_machine(*o, error); },
        [o] {
            uint64_t bytes = 0;
            return ParseSize(o->size, &bytes) ? std::string() : "bad size \"" + o->size + "\"";
        });
    init->add_option("DIR", o->dir)->required();
    init->add_option("--controllers", o->controllers)->check(CLI::Range(1, 32));
    init->add_option("--disks", o->disks)->check(CLI::Range(0, 14));
    init->add_option("--size", o->size, "disk size, e.g. 64M, 2G");

    table.add("show", "describe the machine", Show);
}

} // namespace lab
