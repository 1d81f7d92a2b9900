// The views room: the controllers and arrays as the tool reads and shows
// them, through the public API only (this session, the listings, words and
// numbers, tables, levels, array references, request checks, the work
// guard, the progress display). It knows no command and no care loop.
//
// The controllers and their inventories as the library reports them, and
// the way the tool reports a refusal or a failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TKRaidAPI.h"
#include "array_reference.h"
#include "failure.h"
#include "health.h"

namespace tkraid {

// What every command shares.
struct Context {
    std::FILE *out = stdout;
    bool terminal = false; // `out` is a terminal
    bool json = false;
    int controller = -1; // index among the controllers that support the tool; -1: not named
    bool severalControllers = false; // printed commands then name their controller
    std::string machine;             // --machine, for messages
    std::string windowTitle;         // the progress window's title, unique per process
    std::string config;              // the configuration file (hot spares)
    std::string stateDir;            // the event log and the monitor's lock
};

// Handles of the controllers that support the RAID tool, closed on exit.
class Controllers {
public:
    Controllers();
    ~Controllers();
    Controllers(const Controllers &) = delete;
    Controllers &operator=(const Controllers &) = delete;

    const std::vector<ControllerHandle> &Handles() const { return handles_; }
    // The controller the command works on; throws Failure when absent.
    ControllerHandle Pick(const Context &context) const;
    // The controllers a command covers: the one --controller names, else all.
    // Throws Failure when there is none.
    std::vector<int> Covered(const Context &context) const;
    // The controller of the array `which` names: --controller's; else the one
    // controller with an array of that name; else controller 0. Sets
    // `context.controller` and `context.severalControllers`.
    ControllerHandle PickForArray(Context &context, const std::string &which) const;

private:
    std::vector<ControllerHandle> handles_;
};

// The refusal when no controller answers: on the Linux build it names the
// emulated machine looked at and why it could not be opened.
std::string NoControllerMessage();

// What changes whenever the set of controllers may have: on Linux the
// emulated machine's machine.toml (file, size and times); empty on Windows,
// where the driver's controllers stay while it runs.
std::string ControllerSetStamp();

// What to do when the library recognises no disk as the one holding the
// running system, and so offers no array for removal.
std::string NoSystemDiskAdvice();

// The library does no RAID 5 parity work (initialisation, creation from a
// disk) while the switch "UseBigUnCache" is present and not 1: the refusal
// naming the setting and what to change, or nothing when the work may run.
std::optional<std::string> Raid5WorkRefusal();
inline constexpr const char *kRaid5Gate =
    "RAID 5 parity work is switched off on this machine: the setting UseBigUnCache under "
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private is present and not 1; set it to 1 "
    "or delete it, then run the command again";

// One fresh read of a controller's disks and arrays.
struct Inventory {
    std::vector<PhysicalDiskInfo> disks; // index = DiskId
    std::vector<DiskArrayInfo> arrays;   // index = array index
};

// Throws Failure when the controller does not answer.
Inventory ReadInventory(ControllerHandle handle);

// An array the tool shows and works on: valid arrays, and RAID 5 arrays,
// which the library's validity test leaves out but which exist all the same.
bool IsListedArray(const DiskArrayInfo &array);

// The list position of the array named on the command line: its number or
// its real name (array_reference.h). Throws Failure.
std::size_t FindArray(const Inventory &inventory, const std::string &which);

// The array's name as the tool shows it: decoded from the Windows code page,
// control characters escaped (DisplayText). Lookups and machine-readable
// output use RealName (array_reference.h).
std::string ArrayName(const DiskArrayInfo &array);

// The controller's status bits for a disk, kept in bytes 44-47 of its record.
inline constexpr std::uint32_t kDiskFailed = 1; // every read and write fails
// A free disk that still holds a record of an existing array (replaced in a
// rebuild, then plugged back); that array's ArrayId is in bits 8 to 15.
inline constexpr std::uint32_t kDiskFormerMember = 2;
std::uint32_t DiskStatusBits(const PhysicalDiskInfo &disk);

std::string LevelText(std::uint8_t raidType);

// The array's health (health.h) from its slots: empty or failed disks are
// missing, members the array marks out of date are stale.
HealthReading ArrayHealth(const Inventory &inventory, const DiskArrayInfo &array);

// The command that continues the array's unfinished work as the user types
// it: the array by name, by number only when the name cannot be typed
// plainly; `--controller` when `controller` >= 0. "" when the array has no task.
std::string ResumeCommand(const DiskArrayInfo &array, int controller = -1);
// The same for a task of `taskKind`, whatever the array's record shows now.
std::string ContinueCommand(const DiskArrayInfo &array, int controller, unsigned taskKind);
// The same, naming the context's controller when the machine has several.
std::string ResumeCommand(const Context &context, const DiskArrayInfo &array);

// The disks that are free (no array) and, of those, the ones that do not
// hold the running system.
struct FreeDisks {
    std::vector<FreeSpaceInfo> free;
    std::vector<FreeSpaceInfo> freeNonSystem;
    bool IsFree(unsigned id) const;
    bool IsFreeNonSystem(unsigned id) const;
};
FreeDisks FindFreeDisks(ControllerHandle handle, const Inventory &inventory);

// Why a disk cannot go into a new array or take a missing member's place,
// or nothing when it can.
std::optional<std::string> DiskRefusal(const Inventory &inventory, const FreeDisks &free,
                                       unsigned id);

// Asks the person at the terminal; false when they do not answer yes.
// Without a terminal on standard input, refuses unless `assumeYes`.
bool Confirm(const Context &context, const std::string &question, bool assumeYes);

} // namespace tkraid
