// The machine's registry.reg: HKEY_LOCAL_MACHINE values in the registry
// editor's text format ("Windows Registry Editor Version 5.00" or "REGEDIT4").
#pragma once

#include "port.h"

#include <string>
#include <vector>

namespace tkemu {

struct RegistryEntry {
    std::string name; // "" is the default value (@)
    RegistryValue value;
};

struct RegistryKey {
    std::string path; // below HKEY_LOCAL_MACHINE, e.g. "SYSTEM\\MountedDevices"
    std::vector<RegistryEntry> values;
};

struct Registry {
    std::vector<RegistryKey> keys;

    const RegistryKey *FindKey(const std::string &path) const;
    const RegistryEntry *Find(const std::string &path, const std::string &name) const;
    void Set(const std::string &path, const std::string &name, const RegistryValue &value);
};

// Parses the text; false with "FILE:LINE: ..." in `error` on a malformed file.
// Keys outside HKEY_LOCAL_MACHINE are kept out.
bool ParseRegistry(const std::string &file, const std::string &text, Registry *registry,
                   std::string *error);

std::string FormatRegistry(const Registry &registry);

// Reads registry.reg of `dir`; a missing file is an empty registry.
bool LoadRegistry(const std::string &dir, Registry *registry, std::string *error);
bool SaveRegistry(const std::string &dir, const Registry &registry, std::string *error);

// Parses a value as written after '=' ("dword:0000001", "hex:01,02", "\"text\"").
bool ParseRegistryData(const std::string &text, RegistryValue *value);

} // namespace tkemu
