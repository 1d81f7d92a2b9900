// Fuzz target: registry.reg texts handed to the machine's registry parser,
// then the lookups the platform layer makes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "registry.h"

// A text the parser refuses ends the run; an accepted one is looked up under two keys with four
// names each, and the same raw text is then parsed once more as the data of a single value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string const text(reinterpret_cast<const char *>(data), size);
    tkemu::Registry registry;
    std::string error;
    if (!tkemu::ParseRegistry("registry.reg", text, &registry, &error)) {
        return 0;
    }
    const char *const keys[] = {"SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private",
                                "SYSTEM\\MountedDevices"};
    const char *const names[] = {"UseBigUnCache", "DisableRemoveRaid", "\\DosDevices\\C:", ""};
    for (const char *key : keys) {
        for (const char *name : names) {
            if (const tkemu::RegistryEntry *entry = registry.Find(key, name)) {
                // Storing to a volatile forces a real read through the returned entry, which the
                // optimiser could otherwise drop.
                volatile size_t bytes = entry->value.data.size();
                (void)bytes;
            }
        }
    }
    tkemu::RegistryValue value;
    tkemu::ParseRegistryData(text, &value);
    return 0;
}
