// The emulated machine as machine.toml describes it: its Windows directory,
// its controllers and their disks.
#pragma once

#include "files.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tkemu {

constexpr int kMaxDisks = 14;
constexpr int kMaxPorts = 32;

struct DiskConfig {
    std::string image;     // as written in machine.toml, relative to the machine
    std::string imagePath; // resolved path
    uint8_t channel = 0;
    uint8_t priority = 0;
    uint8_t deviceType = 1;
    std::string model;
    std::string serial;
    uint32_t linkSpeed = 2;
    bool ncq = false;
    bool present = true;
    bool failed = false; // every read and write fails
};

struct ControllerConfig {
    int port = 0;
    uint32_t status = 0;
    bool foreign = false;          // opens, but refuses the probe
    std::vector<DiskConfig> disks; // index = DiskId
};

struct Machine {
    std::string dir;
    std::optional<std::string> windowsDirectory;
    std::vector<ControllerConfig> controllers;

    const ControllerConfig *Find(int port) const;
    ControllerConfig *Find(int port);
};

// Parses machine.toml text; `file` names it in errors ("FILE:LINE: field F: ...").
bool ParseMachine(const std::string &dir, const std::string &file, const std::string &text,
                  Machine *machine, std::string *error);

// machine.toml of `dir`, parsed once per content of the file for the process.
std::shared_ptr<const Machine> LoadMachine(const std::string &dir, std::string *error);

// machine.toml of `dir` as one reader works from it: while the kernel's
// change count of the file (FileChanges) stays the same, the machine last read
// is current; once it moves, the machine is looked up again (LoadMachine).
// Where no count can be had, an fstat of the file last read at every call
// tells whether it was rewritten in place, replaced or removed (no longer
// linked).
class MachineWatch {
public:
    explicit MachineWatch(std::string dir) : dir_(std::move(dir)) {}
    ~MachineWatch();
    MachineWatch(const MachineWatch &) = delete;
    MachineWatch &operator=(const MachineWatch &) = delete;
    std::shared_ptr<const Machine> Current(std::string *error);

private:
    std::string dir_;
    int fd_ = -1;
    FileStamp stamp_;
    std::optional<uint64_t> seen_; // the change count at the last look at the file
    std::shared_ptr<const Machine> machine_;
};

// The text of machine.toml for `machine` (what the lab writes).
std::string FormatMachine(const Machine &machine);

// Writes machine.toml of machine.dir atomically.
bool SaveMachine(const Machine &machine, std::string *error);

} // namespace tkemu
