// Hot spares: disks kept free for the monitor to rebuild degraded arrays onto.
// They live in the tool's configuration file (TOML), named by model and
// serial so that they survive replugging and renumbering.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace tkraid {

struct Spare {
    std::string model;
    std::string serial;
    std::string array; // the array's name for a dedicated spare; empty for a global one

    bool Global() const { return array.empty(); }
    bool operator==(const Spare &) const = default;
};

// A spare the monitor set aside, and the disk as it was then: the mark holds
// until that disk changes (goes, comes back, moves, changes size or health)
// or the spare is added again.
struct SpareMark {
    std::string model;
    std::string serial;
    std::string reason;
    double since = 0; // seconds since the epoch
    unsigned disk = 0;
    std::uint32_t capacitySectors = 0;
    bool failed = false;

    bool operator==(const SpareMark &) const = default;
};

struct SpareList {
    SpareList() = default;
    explicit SpareList(std::vector<Spare> list) : spares(std::move(list)) {}

    std::vector<Spare> spares;
    // The spares the monitor has set aside (a rebuild onto them failed or was
    // refused). Kept in the state folder, not in the configuration file.
    std::vector<SpareMark> unusable;

    // The spare with this model and serial, or null.
    const Spare *Find(const std::string &model, const std::string &serial) const;
    // Its mark when the spare is set aside, else null.
    const SpareMark *Unusable(const std::string &model, const std::string &serial) const;
    bool operator==(const SpareList &) const = default;
};

// Reads the configuration file; a missing file holds no spares. Throws
// Failure naming the file and what is wrong with it, also for a file too
// large or nested too deep to be a configuration (checked before parsing).
SpareList LoadSpares(const std::string &path);

using SpareChange = std::function<void(SpareList &)>;

// Changes the hot spares of the configuration file and returns the list
// saved. Under the file's lock (PATH.lock, which every writer takes) it reads
// the file afresh, lets `change` edit its list, and writes the text through a
// temporary file of its own renamed over the file, so that no change is lost
// and a reader sees the old or the new file, never a part. Only the entries
// that change are touched in the text: comments, other keys and the other
// entries stay as they were. Throws Failure, leaving the file as it was, when
// the file does not parse, the lock stays taken for seconds, the change
// cannot be made without touching more than the spares, or the file cannot be
// written.
SpareList ChangeSpares(const std::string &path, const SpareChange &change);

// The configuration file, bounded and parsed as LoadSpares does it (for the
// settings besides the spares); nullopt when there is none. Throws Failure.
std::optional<toml::table> ReadConfiguration(const std::string &path);

// The text of a configuration file that holds `list` and nothing else.
std::string SparesText(const SpareList &list);

// The marks in the state folder: STATE_DIR/unusable-spares.json.
std::string SpareMarksPath(const std::string &stateDirectory);
// A missing or unreadable file holds no marks.
std::vector<SpareMark> LoadSpareMarks(const std::string &path);
// Written whole through a temporary file; throws Failure.
void SaveSpareMarks(const std::string &path, const std::vector<SpareMark> &marks);
// Drops the marks of `model`/`serial` (the spare is added again).
std::vector<SpareMark> WithoutMark(std::vector<SpareMark> marks, const std::string &model,
                                   const std::string &serial);

} // namespace tkraid
