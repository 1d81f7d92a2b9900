#include <memory>

#include "commands.h"

namespace lab {

namespace {

// A command whose one argument is a disk number.
void add_disk_command(CommandTable &table, const char *name, const char *help,
                      bool (*action)(const Target &, int, std::string *)) {
    auto disk = std::make_shared<int>(0);
    CLI::App *command = table.add(name, help, [disk, action](const Target &t, std::string *error) {
        return action(t, *disk, error);
    });
    command->add_option("DISK", *disk)->required()->check(CLI::Range(0, 13));
}

bool plug(const Target &t, int disk, std::string *error) {
    return SetPresent(t, disk, true, error);
}

bool unplug(const Target &t, int disk, std::string *error) {
    return SetPresent(t, disk, false, error);
}

} // namespace

void register_disk_commands(CommandTable &table) {
    add_disk_command(table, "plug", "plug a disk in", plug);
    add_disk_command(table, "unplug", "unplug a disk", unplug);
    add_disk_command(table, "fail", "make a disk fail every read and write", Fail);
    add_disk_command(table, "os-disk", "make a disk the system disk", OsDisk);
}

} // namespace lab
