// The library's own version block: the same VS_VERSIONINFO tree that a
// Windows module carries in its resources, built at compile time from the
// product version and placed in an ELF section of its own, where
// GetProductVersion finds it as in any other module file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/version_resource.h"
#include "tkraid_version.h"

namespace tkraid::platform::version {
namespace {

constexpr uint16_t kLanguage = 0x0409; // U.S. English
constexpr uint16_t kCodePage = 0x04B0; // Unicode
constexpr uint16_t kBinary = 0;
constexpr uint16_t kText = 1;

struct TreeWriter {
    std::array<uint8_t, 1024> bytes{};
    size_t size = 0;

    constexpr void Put16(uint32_t value) {
        bytes[size++] = static_cast<uint8_t>(value);
        bytes[size++] = static_cast<uint8_t>(value >> 8);
    }
    constexpr void Put32(uint32_t value) {
        Put16(value & 0xFFFFu);
        Put16(value >> 16);
    }
    constexpr void Align() {
        while (size % 4 != 0) {
            bytes[size++] = 0;
        }
    }
    constexpr void PutText(std::string_view text) {
        for (char c : text) {
            Put16(static_cast<uint8_t>(c));
        }
        Put16(0);
    }
    // Starts a node at the next 32-bit boundary; Close writes its wLength.
    constexpr size_t Open(std::string_view key, size_t valueLength, uint16_t type) {
        Align();
        const size_t start = size;
        Put16(0);
        Put16(static_cast<uint32_t>(valueLength));
        Put16(type);
        PutText(key);
        Align();
        return start;
    }
    constexpr void Close(size_t start) {
        const size_t length = size - start;
        bytes[start] = static_cast<uint8_t>(length);
        bytes[start + 1] = static_cast<uint8_t>(length >> 8);
    }
    constexpr void String(std::string_view key, std::string_view value) {
        const size_t node = Open(key, value.size() + 1, kText);
        PutText(value);
        Close(node);
    }
};

constexpr void PutFixedFileInfo(TreeWriter &w) {
    const uint32_t high = uint32_t{TKRAID_VERSION_MAJOR} << 16 | TKRAID_VERSION_MINOR;
    const uint32_t low = uint32_t{TKRAID_VERSION_PATCH} << 16;
    w.Put32(0xFEEF04BD); // signature
    w.Put32(0x00010000); // structure version
    w.Put32(high);       // file version
    w.Put32(low);
    w.Put32(high); // product version
    w.Put32(low);
    w.Put32(0x3F);    // flags mask
    w.Put32(0);       // flags
    w.Put32(0x40004); // VOS_NT_WINDOWS32
    w.Put32(2);       // VFT_DLL
    w.Put32(0);       // subtype
    w.Put32(0);       // date
    w.Put32(0);
}

constexpr TreeWriter BuildTree() {
    TreeWriter w;
    const size_t root = w.Open("VS_VERSION_INFO", 52, kBinary);
    PutFixedFileInfo(w);
    const size_t strings = w.Open("StringFileInfo", 0, kText);
    const size_t table = w.Open("040904b0", 0, kText);
    w.String("FileDescription", "TKRaidAPI RAID management library");
    w.String("FileVersion", TKRAID_PRODUCT_VERSION);
    w.String("ProductName", "TKRaidAPI");
    w.String("ProductVersion", TKRAID_PRODUCT_VERSION);
    w.Close(table);
    w.Close(strings);
    const size_t vars = w.Open("VarFileInfo", 0, kText);
    const size_t translation = w.Open("Translation", 4, kBinary);
    w.Put32(uint32_t{kCodePage} << 16 | kLanguage);
    w.Close(translation);
    w.Close(vars);
    w.Close(root);
    return w;
}

constexpr TreeWriter kTree = BuildTree();

template <size_t N> constexpr std::array<uint8_t, N> Trimmed(const TreeWriter &w) {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) {
        out[i] = w.bytes[i];
    }
    return out;
}

// Kept even though nothing refers to it: the reader finds it by section name.
[[gnu::used, gnu::section(".tkraid_version")]] const std::array<uint8_t, kTree.size>
    kVersionSection = Trimmed<kTree.size>(kTree);

} // namespace

const void *LibraryVersionBlock() {
    return kVersionSection.data();
}

} // namespace tkraid::platform::version
