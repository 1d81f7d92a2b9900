// A machine directory holding only a registry file and, optionally, a
// machine.toml, made the library's machine while it lives.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tkraid::testing {

class TempMachine {
public:
    // Null texts leave the file out.
    TempMachine(const std::string *registry, const std::string *machineToml = nullptr) {
        dir_ =
            std::filesystem::temp_directory_path() / ("tkraid-status-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        if (registry != nullptr) {
            std::ofstream(dir_ / "registry.reg") << *registry;
        }
        if (machineToml != nullptr) {
            std::ofstream(dir_ / "machine.toml") << *machineToml;
        }
        setenv("TKRAID_MACHINE", dir_.c_str(), 1);
    }
    ~TempMachine() {
        unsetenv("TKRAID_MACHINE");
        std::filesystem::remove_all(dir_);
    }
    TempMachine(const TempMachine &) = delete;
    TempMachine &operator=(const TempMachine &) = delete;

private:
    std::filesystem::path dir_;
};

} // namespace tkraid::testing
