// Hot spares: disks kept free for the monitor to rebuild degraded arrays onto.
// They live in the tool's configuration file (TOML), named by model and
// serial so that they survive replugging and renumbering.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tkraid {

struct Spare {
    std::string model;
    std::string serial;
    std::string array; // the array's name for a dedicated spare; empty for a global one

    bool Global() const { return array.empty(); }
};

struct SpareList {
    std::vector<Spare> spares;

    // The spare with this model and serial, or null.
    const Spare *Find(const std::string &model, const std::string &serial) const;
};

// Reads the configuration file; a missing file holds no spares. Throws
// Failure naming the file and what is wrong with it.
SpareList LoadSpares(const std::string &path);

// Writes the configuration file whole through a temporary file renamed over
// it, so that a reader sees the old or the new list, never a part.
void SaveSpares(const std::string &path, const SpareList &list);

// The configuration file's text for a list (what SaveSpares writes).
std::string SparesText(const SpareList &list);

} // namespace tkraid
