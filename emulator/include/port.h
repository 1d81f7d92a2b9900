// What the Linux platform layer needs of the emulated machine: its directory,
// its port devices, its registry file and its Windows directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tkemu {

// The machine directory: $TKRAID_MACHINE, else $XDG_DATA_HOME/tkraid/machine,
// else ~/.local/share/tkraid/machine.
std::string MachineDirectory();

// One opened port device of the machine.
class Port {
public:
    virtual ~Port() = default;
    // Handles one IOCTL_SCSI_MINIPORT request in place (the 65820-byte command
    // buffer). Returns false when the command is refused or fails; a refused
    // command changes nothing on the disks.
    virtual bool Control(uint32_t ioctl, uint8_t *buffer, uint32_t length) = 0;
};

// Opens port `port` (0..31) of the machine in `machineDir`. Null when the
// machine has no controller on that port or its files cannot be read (the
// reason goes to `error` when given).
std::unique_ptr<Port> OpenPort(const std::string &machineDir, int port,
                               std::string *error = nullptr);

// `windows_directory` of machine.toml; empty when absent or unreadable.
std::optional<std::string> WindowsDirectory(const std::string &machineDir);

// One value of the machine's registry.reg.
struct RegistryValue {
    uint32_t type = 0; // REG_SZ 1, REG_BINARY 3, REG_DWORD 4
    std::vector<uint8_t> data;
};

// Reads value `name` of key `key` (below HKEY_LOCAL_MACHINE, case-insensitive)
// from registry.reg. Returns 0 on success, 2 when the file, key or value is
// missing (ERROR_FILE_NOT_FOUND). `keyExists` tells the two apart.
int ReadRegistryValue(const std::string &machineDir, const std::string &key,
                      const std::string &name, RegistryValue *value, bool *keyExists = nullptr);

} // namespace tkemu
