// Hot spares: disks kept free for the monitor to rebuild degraded arrays onto.
// They live in the tool's configuration file (TOML), named by model and
// serial so that they survive replugging and renumbering.
#pragma once

#include <functional>
#include <optional>
#include <string>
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

struct SpareList {
    std::vector<Spare> spares;

    // The spare with this model and serial, or null.
    const Spare *Find(const std::string &model, const std::string &serial) const;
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

} // namespace tkraid
