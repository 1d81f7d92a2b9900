// An emulated machine made by the real tkraid-lab in a temporary directory
// (DIR/machine, with room beside it for the test's own files), and tkraid and
// the lab run against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace tkraid::testing {

class LabMachine {
public:
    LabMachine(int disks, const std::string &size, int controllers = 1);
    LabMachine(const LabMachine &) = delete;
    LabMachine &operator=(const LabMachine &) = delete;

    bool Ok() const { return ok_; }
    const std::string &Dir() const { return dir_; }
    // A path beside the machine, removed with it.
    std::string Scratch(const std::string &name) const { return root_.Inside(name); }

    ProcessResult Tool(const std::vector<std::string> &args,
                       const ProcessOptions &options = {}) const;
    ProcessResult Lab(const std::vector<std::string> &args) const;
    // `options` with the tool's own files (hot spares, event log) inside the
    // machine's folder unless they are given, so that no test reads or
    // changes the system's configuration.
    ProcessOptions OwnFiles(ProcessOptions options) const;
    // `tkraid ... --json` parsed; fails the test on bad JSON.
    nlohmann::json Json(const std::vector<std::string> &args) const;

    // The image files of the disks, in disk order, as machine.toml names them.
    std::vector<std::string> Images() const;
    void WriteImage(int disk, std::uint64_t offset, const std::string &bytes) const;
    std::string ReadImage(int disk, std::uint64_t offset, std::size_t length) const;
    // The logical volume of array `number` (as `tkraid arrays` numbers it),
    // read with tkraid-lab.
    std::string ReadArray(int number) const;

private:
    TempDir root_{"lab"};
    std::string dir_;
    bool ok_ = false;
};

// Whether the copies of an array (an entry of `tkraid arrays --json`) agree
// on the member images: RAID 1 members and RAID 10 pairs equal, RAID 5
// members XOR to zero, over the member length. Empty when they do, else
// where they differ.
std::string CopiesInStep(const LabMachine &m, const nlohmann::json &array);

// The last percentage in a plain progress output, -1 when none.
int LastPercent(const std::string &out);

// tkraid started in the background on the machine, once its progress passed
// `atLeast` percent (and is below 90). `percent` is -1 when it ended first
// (then it has been waited for).
struct StartedWork {
    Background process;
    int percent = -1;
};
StartedWork StartWork(const LabMachine &m, const std::vector<std::string> &args, int atLeast);

// Starts the work and kills it with SIGKILL once past `atLeast` percent.
// Returns the percentage seen at the kill, -1 when it ended first.
int RunAndKill(const LabMachine &m, const std::vector<std::string> &args, int atLeast);

// Bytes that differ from sector to sector, so misplaced sectors show.
std::string Pattern(std::size_t length, unsigned seed);

} // namespace tkraid::testing
