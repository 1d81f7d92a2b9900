// A new, empty directory of a test's own below the system's temporary folder,
// removed with everything in it when the object goes.
//
//   tkraid::testing::TempDir dir("monitor");   // /tmp/tkraid-monitor-XXXXXX
//   WriteFile(dir.Path() + "/tkraid.toml", ...);
//
// mkdtemp picks the name, so tests running side by side, in this process or
// in others, never share a directory. Only the process that made it removes
// it: a forked child that ends leaves its parent's directory alone.
#pragma once

#include <sys/types.h>

#include <string>

namespace tkraid::testing {

class TempDir {
public:
    // Throws std::runtime_error when the directory cannot be made.
    explicit TempDir(const std::string &name);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return path_; }
    // The path of `name` inside the directory.
    std::string Inside(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
    pid_t owner_;
};

} // namespace tkraid::testing
