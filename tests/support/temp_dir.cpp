/*
 * Makes a uniquely named directory and deletes it again in the process that created it.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tkraid::testing {

TempDir::TempDir(const std::string &name) : owner_(getpid()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("tkraid-" + name + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory " + pattern + ": " +
                                 std::strerror(errno));
    }
    // mkdtemp has replaced the X's in place, so the pattern is now the real path.
    path_ = pattern;
}

TempDir::~TempDir() {
    if (getpid() == owner_) {
        // With an error code, a failed removal does not throw.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

} // namespace tkraid::testing
