// tkraid-lab: command line over the lab operations. Exit codes: 0 done,
// 1 the operation failed, 2 bad arguments.
#include "lab.h"
#include "port.h"

#include <CLI/CLI.hpp>
#include <cstdio>

int main(int argc, char **argv) {
    CLI::App app{"Make and change emulated TKRaid machines"};
    app.require_subcommand(1);
    std::string machine;
    int port = -1;
    app.add_option("--machine", machine, "machine directory (default: $TKRAID_MACHINE)");
    app.add_option("--controller", port, "controller port (default: the first)")
        ->check(CLI::Range(0, 31));

    std::string dir;
    int controllers = 1, disks = 4;
    std::string size = "64M";
    auto *init = app.add_subcommand("init", "make a new machine");
    init->add_option("DIR", dir)->required();
    init->add_option("--controllers", controllers)->check(CLI::Range(1, 32));
    init->add_option("--disks", disks)->check(CLI::Range(0, 14));
    init->add_option("--size", size, "disk size, e.g. 64M, 2G");
    auto *show = app.add_subcommand("show", "describe the machine");
    int disk = 0, array = 0;
    auto *plug = app.add_subcommand("plug", "plug a disk in");
    plug->add_option("DISK", disk)->required()->check(CLI::Range(0, 13));
    auto *unplug = app.add_subcommand("unplug", "unplug a disk");
    unplug->add_option("DISK", disk)->required()->check(CLI::Range(0, 13));
    auto *fail = app.add_subcommand("fail", "make a disk fail every read and write");
    fail->add_option("DISK", disk)->required()->check(CLI::Range(0, 13));
    uint32_t status = 0;
    auto *setStatus = app.add_subcommand("set-status", "set the controller status word");
    setStatus->add_option("STATUS", status)->required();
    auto *registry = app.add_subcommand("registry", "change registry.reg");
    registry->require_subcommand(1);
    std::string name, value;
    auto *set = registry->add_subcommand("set", "set KEY\\VALUE_NAME to dword:N, hex:.. or text");
    set->add_option("NAME", name)->required();
    set->add_option("VALUE", value)->required();
    auto *osDisk = app.add_subcommand("os-disk", "make a disk the system disk");
    osDisk->add_option("DISK", disk)->required()->check(CLI::Range(0, 13));
    auto *dirty = app.add_subcommand("dirty", "mark a mirror as after an unclean shutdown");
    dirty->add_option("ARRAY", array, "ArrayId")->required()->check(CLI::Range(0, 13));
    std::string file;
    auto *writeArray = app.add_subcommand("write-array", "write FILE to the array's volume");
    writeArray->add_option("ARRAY", array)->required()->check(CLI::Range(0, 13));
    writeArray->add_option("FILE", file)->required();
    auto *readArray = app.add_subcommand("read-array", "read the array's volume into FILE");
    readArray->add_option("ARRAY", array)->required()->check(CLI::Range(0, 13));
    readArray->add_option("FILE", file)->required();
    std::string command;
    uint32_t after = 0;
    auto *fault = app.add_subcommand("fault", "make the N+1th such driver command fail");
    fault->add_option("COMMAND", command)->required();
    fault->add_option("--after", after)->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A word that names no command: say so, not only that one is missing.
        std::vector<std::string> rest = app.remaining();
        if (app.get_subcommands().empty() && !rest.empty() && rest[0].rfind('-', 0) != 0) {
            std::fprintf(stderr, "tkraid-lab: unknown command \"%s\"\n", rest[0].c_str());
            return 2;
        }
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    lab::Target t{machine.empty() ? tkemu::MachineDirectory() : machine, port};
    std::string error;
    bool ok = false;
    uint64_t bytes = 0;
    if (*init) {
        if (!lab::ParseSize(size, &bytes)) {
            std::fprintf(stderr, "tkraid-lab: bad size \"%s\"\n", size.c_str());
            return 2;
        }
        ok = lab::Init(dir, controllers, disks, bytes, &error);
    } else if (*show) {
        ok = lab::Show(t, &error);
    } else if (*plug || *unplug) {
        ok = lab::SetPresent(t, disk, bool(*plug), &error);
    } else if (*fail) {
        ok = lab::Fail(t, disk, &error);
    } else if (*setStatus) {
        ok = lab::SetStatus(t, status, &error);
    } else if (*set) {
        ok = lab::RegistrySet(t.dir, name, value, &error);
    } else if (*osDisk) {
        ok = lab::OsDisk(t, disk, &error);
    } else if (*dirty) {
        ok = lab::Dirty(t, array, &error);
    } else if (*writeArray) {
        ok = lab::WriteArray(t, array, file, &error);
    } else if (*readArray) {
        ok = lab::ReadArray(t, array, file, &error);
    } else if (*fault) {
        ok = lab::Fault(t.dir, command, after, &error);
    }
    if (!ok)
        std::fprintf(stderr, "tkraid-lab: %s\n", error.c_str());
    return ok ? 0 : 1;
}
