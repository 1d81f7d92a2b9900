/*
 * Declares the commands that start and stop serving volumes as files in a directory.
 */
#include <memory>

#include "commands.h"
#include "mount.h"

namespace lab {

void RegisterMountCommands(CommandTable &table) {
    // Both commands parse their DIR into this one string, which works because the table runs a
    // single chosen command.
    auto dir = std::make_shared<std::string>();
    CLI::App *mount = table.Add(
        "mount", "serve each array's volume and each plain disk as a file in DIR (until umount)",
        [dir](const Target &t, std::string *error) { return Mount(t, *dir, error); });
    mount->add_option("DIR", *dir, "an empty directory")->required();
    CLI::App *umount =
        table.Add("umount", "stop serving the volumes in DIR",
                  [dir](const Target &, std::string *error) { return Unmount(*dir, error); });
    umount->add_option("DIR", *dir)->required();
}

} // namespace lab
