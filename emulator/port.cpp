/*
 * Turns a machine directory into a port that hands well-formed miniport requests to a Controller,
 * and into lookups of the machine's Windows directory and registry values. OpenPort returns a port
 * only once its controller has opened, so Control is not reached before that. Registry lookups go
 * through one parse of registry.reg per directory, shared by the threads of the process under a
 * mutex.
 */
#include "port.h"

#include "controller.h"
#include "file_changes.h"
#include "files.h"
#include "machine.h"
#include "registry.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tkemu {

// A variable set to an empty string counts as unset. With TKRAID_MACHINE unset and
// XDG_DATA_HOME=/data the result is /data/tkraid/machine; with none of the three set, the path is
// relative to the current directory.
std::string MachineDirectory() {
    if (const char *dir = std::getenv("TKRAID_MACHINE"); dir && *dir) {
        return dir;
    }
    if (const char *data = std::getenv("XDG_DATA_HOME"); data && *data) {
        return JoinPath(data, "tkraid/machine");
    }
    const char *home = std::getenv("HOME");
    return JoinPath(home && *home ? home : ".", ".local/share/tkraid/machine");
}

namespace {

class EmulatedPort : public Port {
public:
    EmulatedPort(const std::string &dir, int port) : controller_(dir, port) {}
    bool Open(std::string *error) { return controller_.Open(error); }

    bool Control(uint32_t ioctl, uint8_t *buffer, uint32_t length) override {
        static const char kSignature[8] = {'S', 'C', 'S', 'I', 'D', 'I', 'S', 'K'};
        // The null and length tests stand first: || stops at the first that holds, so Get32 and
        // memcmp read only a buffer of the full declared length.
        if (ioctl != kMiniportIoctl || !buffer || length != kBufferLength ||
            Get32(buffer) != kHeaderLength || std::memcmp(buffer + 4, kSignature, 8) != 0 ||
            Get32(buffer + 24) != kPayloadLength) {
            return false;
        }
        return controller_.Execute(buffer);
    }

private:
    Controller controller_;
};

} // namespace

std::unique_ptr<Port> OpenPort(const std::string &machineDir, int port, std::string *error) {
    if (port < 0 || port >= kMaxPorts) {
        if (error) {
            *error = "port " + std::to_string(port) + " is out of range";
        }
        return nullptr;
    }
    auto opened = std::make_unique<EmulatedPort>(machineDir, port);
    if (!opened->Open(error)) {
        return nullptr;
    }
    return opened;
}

std::optional<std::string> WindowsDirectory(const std::string &machineDir) {
    std::shared_ptr<const Machine> machine = LoadMachine(machineDir, nullptr);
    if (!machine || !machine->windowsDirectory || machine->windowsDirectory->empty()) {
        return std::nullopt;
    }
    return machine->windowsDirectory;
}

// registry.reg of `dir`, parsed once per content of the file for the
// process, as machine.toml is: a round of queries reads many values. While
// the file's change count stays the same the cached parse is taken without
// a look at the file.
static std::shared_ptr<const Registry> CachedRegistry(const std::string &dir) {
    struct Entry {
        FileStamp stamp;
        std::optional<uint64_t> changes;
        std::shared_ptr<const Registry> registry;
    };
    static std::mutex mutex;
    static std::map<std::string, Entry> cache;
    // Counted, then stamped, before the load: a change in between is seen next time.
    const std::optional<uint64_t> changes = FileChanges(dir, "registry.reg");
    // The file is stamped only when there is no change count; otherwise the count alone decides.
    const FileStamp stamp = changes ? FileStamp{} : StampOf(JoinPath(dir, "registry.reg"));
    {
        std::lock_guard<std::mutex> hold(mutex);
        auto found = cache.find(dir);
        // Without a count, a stamp of negative size never matches, so the file is loaded again on
        // each call.
        if (found != cache.end() && (changes ? found->second.changes == changes
                                             : found->second.stamp == stamp && stamp.size >= 0)) {
            return found->second.registry;
        }
    }
    // Parsed without holding the mutex, so a slow load blocks no other lookup; two threads may
    // both parse, and the later store stays. Readers of a replaced parse keep it alive through
    // their shared_ptr.
    auto registry = std::make_shared<Registry>();
    if (!LoadRegistry(dir, registry.get(), nullptr)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(mutex);
    if (changes || stamp.size >= 0) {
        cache[dir] = Entry{stamp, changes, registry};
    } else {
        cache.erase(dir);
    }
    return registry;
}

// A failed load, an absent key and an absent value all return 2; of these, only the absent value
// sets keyExists to true. The output value is written only when 0 is returned.
int ReadRegistryValue(const std::string &machineDir, const std::string &key,
                      const std::string &name, RegistryValue *value, bool *keyExists) {
    constexpr int kFileNotFound = 2;
    if (keyExists) {
        *keyExists = false;
    }
    const std::shared_ptr<const Registry> found = CachedRegistry(machineDir);
    if (!found) {
        return kFileNotFound;
    }
    const Registry &registry = *found;
    if (!registry.FindKey(key)) {
        return kFileNotFound;
    }
    if (keyExists) {
        *keyExists = true;
    }
    const RegistryEntry *entry = registry.Find(key, name);
    if (!entry) {
        return kFileNotFound;
    }
    if (value) {
        *value = entry->value;
    }
    return 0;
}

} // namespace tkemu
