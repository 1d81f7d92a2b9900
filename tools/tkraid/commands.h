// The tkraid commands. Each returns the exit code or throws Failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "session.h"

namespace tkraid {

int list_controllers(const Context &context);
int list_disks(const Context &context);
int list_arrays(const Context &context);

struct CreateOptions {
    std::string name;
    std::string level;
    std::string disks;
    std::string block = "64K";
    std::optional<unsigned> fromDisk;
    bool yes = false;
    bool resume = false;
};
int create_array(const Context &context, const CreateOptions &options);

struct WorkOptions {
    std::string array;
    std::optional<unsigned> disk;
    bool yes = false;
    bool resume = false;
    bool checkOnly = false;
};
int rebuild_array(const Context &context, const WorkOptions &options);
int resync_arrays(const Context &context, const WorkOptions &options);
int init_array(const Context &context, const WorkOptions &options);
int remove_array(const Context &context, const WorkOptions &options);

struct WatchOptions {
    double interval = 1.0;
    double stalledAfter = 30.0;
};
int watch_arrays(const Context &context, const WatchOptions &options);

// Runs one blocking follow-up call of the library with a progress window
// under the context's title and a progress display; returns the call's result.
int run_with_progress(const Context &context, unsigned phase, std::uint64_t totalBytes,
                      const std::function<int(const char *windowTitle)> &work,
                      std::uint32_t *lastPercent = nullptr);

// Sectors each member holds of an array's data: the amount the long work moves.
std::uint64_t member_length(const DiskArrayInfo &array);

} // namespace tkraid
