// Fuzz target: machine.toml texts handed to the machine reader. A text it
// takes must name images inside the machine directory only, and what the lab
// writes back for it must read again to the same machine.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine.h"

namespace {

// Each input is parsed as machine text. A refusal ends the run as long as it gives a reason, while
// an accepted text passes through CheckInside, FormatMachine, a second parse and Same. Any broken
// expectation ends in Die, whose abort is what the fuzzer sees as a crash. Both parses and the
// path check share the directory from Dir(), so image paths can be compared as plain strings.
void Die(const char *what, const std::string &detail) {
    std::fprintf(stderr, "machine fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

const std::string &Dir() {
    // The lambda runs once per process, on the first call, so the directories exist before the
    // first parse and later inputs reuse the string.
    static const std::string dir = [] {
        auto const path = std::filesystem::temp_directory_path() / "tkraid-machine-fuzz";
        std::filesystem::create_directories(path / "disks");
        return path.string();
    }();
    return dir;
}

void CheckInside(const tkemu::Machine &machine) {
    for (const auto &controller : machine.controllers) {
        for (const auto &disk : controller.disks) {
            // With position 0, rfind is a prefix test. The added slash stops a sibling such as
            // "tkraid-machine-fuzz2/x" from matching, and the search for "/../" catches paths that
            // start inside and climb out again.
            if (disk.imagePath.rfind(Dir() + "/", 0) != 0 ||
                disk.imagePath.find("/../") != std::string::npos) {
                Die("an image outside the machine", disk.imagePath);
            }
        }
    }
}

bool Same(const tkemu::Machine &a, const tkemu::Machine &b) {
    // The sizes must match before the loops run, because b is indexed with positions taken from a.
    if (a.windowsDirectory != b.windowsDirectory || a.controllers.size() != b.controllers.size()) {
        return false;
    }
    for (size_t c = 0; c < a.controllers.size(); ++c) {
        const auto &x = a.controllers[c];
        const auto &y = b.controllers[c];
        if (x.port != y.port || x.status != y.status || x.foreign != y.foreign ||
            x.disks.size() != y.disks.size()) {
            return false;
        }
        for (size_t d = 0; d < x.disks.size(); ++d) {
            const auto &p = x.disks[d];
            const auto &q = y.disks[d];
            if (p.imagePath != q.imagePath || p.channel != q.channel || p.priority != q.priority ||
                p.deviceType != q.deviceType || p.model != q.model || p.serial != q.serial ||
                p.linkSpeed != q.linkSpeed || p.ncq != q.ncq || p.present != q.present ||
                p.failed != q.failed) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string const text(reinterpret_cast<const char *>(data), size);
    tkemu::Machine machine;
    std::string error;
    if (!tkemu::ParseMachine(Dir(), "machine.toml", text, &machine, &error)) {
        if (error.empty()) {
            Die("refused without a reason", text);
        }
        return 0;
    }
    CheckInside(machine);
    std::string const written = tkemu::FormatMachine(machine);
    tkemu::Machine again;
    if (!tkemu::ParseMachine(Dir(), "machine.toml", written, &again, &error)) {
        Die("what the lab writes does not read back", error + "\n" + written);
    }
    if (!Same(machine, again)) {
        Die("what the lab writes reads back differently", written);
    }
    return 0;
}
