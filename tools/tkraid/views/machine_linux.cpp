// On Linux the library reads an emulated machine: say which, and why it
// could not be opened, when no controller is found.
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include <fmt/format.h>

#include "TKRaidMachine.h"
#include "session.h"

namespace tkraid {

namespace {

// The first call, without a buffer, is taken as the text's length and sizes the string; the second
// call fills it. The size passed is one more than that length because a std::string keeps a zero
// at text[size()], which gives the terminator its place.
std::string ReadText(std::uint32_t (*read)(char *, std::uint32_t)) {
    std::string text(read(nullptr, 0), '\0');
    read(text.data(), static_cast<std::uint32_t>(text.size() + 1));
    return text;
}

} // namespace

std::string NoControllerMessage() {
    const std::string dir = ReadText(TKRaidMachineDirectory);
    const std::string error = ReadText(TKRaidMachineError);
    const char *set = std::getenv("TKRAID_MACHINE");
    const std::string where =
        set && *set
            ? fmt::format("in {}", dir)
            : fmt::format("in {} (the default machine; name another with --machine DIR)", dir);
    std::error_code ignored;
    // The error_code overload does not throw, so a path that cannot be examined counts as having
    // no machine.toml. This test comes before the library's error text is used, so that a missing
    // file gets the hint about `init` instead.
    if (!std::filesystem::exists(std::filesystem::path(dir) / "machine.toml", ignored)) {
        return fmt::format("no RAID controller found {}: there is no machine.toml (`tkraid-lab "
                           "init DIR` makes a machine).",
                           where);
    }
    if (error.empty()) {
        return fmt::format("no RAID controller found {}.", where);
    }
    return fmt::format("no RAID controller found {}: {}.", where, error);
}

// Sums up machine.toml in a string that changes with the file. Device and inode tell a replaced
// file from one rewritten in place, size and modification time show new contents, and the change
// time still moves when the modification time is set back. A failing stat gives "absent", which no
// real stamp can equal, since those contain colons.
std::string ControllerSetStamp() {
    const std::string path = ReadText(TKRaidMachineDirectory) + "/machine.toml";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "absent";
    }
    return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

std::string NoSystemDiskAdvice() {
    return "the emulated machine names none: name it with `tkraid-lab os-disk N` (a disk "
           "outside the array), then run the command again.";
}

std::optional<std::string> Raid5WorkRefusal() {
    // Any value other than 0 lets the work go on; an empty optional means that there is no
    // objection.
    if (TKRaidMachineSetting("UseBigUnCache") != 0) {
        return std::nullopt;
    }
    return std::string(kRaid5Gate) +
           " (the emulated machine's registry.reg; `tkraid-lab registry set "
           "'SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private\\"
           "UseBigUnCache' dword:1`).";
}

} // namespace tkraid
