/*
 * Declares the commands that take one disk number, all through one helper that binds the number
 * and forwards it to a function of lab.h.
 */
#include <memory>

#include "commands.h"

namespace lab {

namespace {

// A command whose one argument is a disk number.
void AddDiskCommand(CommandTable &table, const char *name, const char *help,
                    bool (*action)(const Target &, int, std::string *)) {
    auto disk = std::make_shared<int>(0);
    CLI::App *command = table.Add(name, help, [disk, action](const Target &t, std::string *error) {
        return action(t, *disk, error);
    });
    // Parsing only refuses numbers outside 0 to 13. Whether the controller has that disk is found
    // out later, in Session::Disk.
    command->add_option("DISK", *disk)->required()->check(CLI::Range(0, 13));
}

// Plug and Unplug fix SetPresent's extra argument so that it fits the helper's function pointer.
bool Plug(const Target &t, int disk, std::string *error) {
    return SetPresent(t, disk, true, error);
}

bool Unplug(const Target &t, int disk, std::string *error) {
    return SetPresent(t, disk, false, error);
}

} // namespace

void RegisterDiskCommands(CommandTable &table) {
    AddDiskCommand(table, "plug", "plug a disk in", Plug);
    AddDiskCommand(table, "unplug", "unplug a disk", Unplug);
    AddDiskCommand(table, "fail", "make a disk fail every read and write", Fail);
    AddDiskCommand(table, "os-disk", "make a disk the system disk", OsDisk);
}

} // namespace lab
