// Fuzz target: module files handed to the version reader (PE resources and
// the ELF version section), then every kind of sub-block query on the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/version_resource.h"

namespace {

using namespace tkraid::platform::version;

const char *const kQueries[] = {
    "\\",
    "\\VarFileInfo\\Translation",
    "\\StringFileInfo\\040904b0\\ProductVersion",
    "\\stringfileinfo\\040904B0\\PRODUCTVERSION",
    "\\StringFileInfo\\040904b0",
    "\\StringFileInfo",
    "\\\\StringFileInfo\\\\040904b0\\\\FileVersion\\",
    "",
};

// Reads every byte a query hands back, so that a range beyond the block shows.
void Touch(const void *value, uint32_t length, bool text) {
    const auto *bytes = static_cast<const uint8_t *>(value);
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    if (text && std::strlen(static_cast<const char *>(value)) + 1 != length) {
        __builtin_trap(); // a text's length must match its terminator
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t offset = 0;
    size_t length = 0;
    if (!LocateVersionResource(data, size, &offset, &length)) {
        return 0;
    }
    if (offset > size || length > size - offset) {
        __builtin_trap();
    }
    std::vector<uint8_t> block(VersionBlockSize(length));
    FillVersionBlock(data + offset, length, block.data());
    for (const char *query : kQueries) {
        void *value = nullptr;
        uint32_t valueLength = 0;
        if (FindVersionValue(block.data(), query, &value, &valueLength)) {
            const auto *at = static_cast<const uint8_t *>(value);
            if (at < block.data() || at + valueLength > block.data() + block.size()) {
                __builtin_trap();
            }
            // Texts are handed back from the 8-bit copy after the raw tree; a value
            // of no bytes may point just past the tree.
            const bool text = valueLength > 0 && at >= block.data() + (length + 3) / 4 * 4;
            Touch(value, valueLength, text);
        }
    }
    return 0;
}
