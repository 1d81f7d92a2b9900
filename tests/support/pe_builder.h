// Builds small PE files with or without a version resource, for the version
// reader's tests. The version tree is written here from its description,
// independently of the library's own writer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tkraid::testing {

struct StringTable {
    std::string key; // "040904b0"
    std::vector<std::pair<std::string, std::string>> strings;
};

struct VersionSpec {
    std::vector<StringTable> tables;
    // Translation entries as stored: language in the low word, code page high.
    std::vector<uint32_t> translations{0x04B00409};
    bool withVarFileInfo = true;
};

// A VS_VERSIONINFO tree ("VS_VERSION_INFO", fixed info, StringFileInfo,
// VarFileInfo).
std::vector<uint8_t> BuildVersionTree(const VersionSpec &spec);

struct PeSpec {
    bool pe32Plus = false;   // PE32+ (64-bit) instead of PE32
    bool withVersion = true; // an RT_VERSION resource, else only an icon type
    VersionSpec version;
};

// Where the parts of a built file lie, for tests that damage them.
struct PeLayout {
    size_t peHeader = 0; // "PE\0\0"
    size_t optionalHeader = 0;
    size_t sectionTable = 0;
    size_t resourceSection = 0; // file offset of the resource directory
    size_t versionTree = 0;     // file offset of the VS_VERSIONINFO tree
    size_t treeLength = 0;
};

std::vector<uint8_t> BuildPe(const PeSpec &spec, PeLayout *layout = nullptr);

// A spec with one table 040904b0 holding ProductVersion = `version`.
VersionSpec ProductVersionSpec(const std::string &version);

// Writes bytes to a fresh file below the system's temporary directory and
// returns its path.
std::string WriteTempFile(const std::string &name, const std::vector<uint8_t> &bytes);

} // namespace tkraid::testing
