// HKEY_LOCAL_MACHINE from the emulated machine's registry.reg, read afresh at
// every query, with the outcomes the Windows registry gives.
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"
#include "port.h"

namespace tkraid::platform {
namespace {

// Imitates registry access with a handle that holds nothing but the key's path. Opening checks
// that the key exists and allocates the handle, each query looks the path up again, and closing
// frees it. A key that disappears after it was opened therefore shows up as not found at the
// query.
constexpr long kInvalidParameter = 87; // ERROR_INVALID_PARAMETER

struct Key {
    std::string path;
};

// Whether the key exists, asked through its default value.
bool KeyExists(const std::string &path) {
    // The result and the value are dropped because a key may exist without a default value; only
    // the exists flag answers the question.
    tkemu::RegistryValue ignored;
    bool exists = false;
    tkemu::ReadRegistryValue(tkemu::MachineDirectory(), path, "", &ignored, &exists);
    return exists;
}

} // namespace

long OpenLocalMachineKey(const char *subkey, uint32_t /*access*/, RegistryKey *key) {
    if (subkey == nullptr || key == nullptr) {
        return kInvalidParameter;
    }
    try {
        if (!KeyExists(subkey)) {
            return kRegistryNotFound;
        }
        // The caller owns this object through the handle until CloseRegistryKey deletes it.
        Key *opened = new (std::nothrow) Key{subkey};
        if (opened == nullptr) {
            return kRegistryNotFound;
        }
        *key = opened;
        return kRegistrySuccess;
    } catch (...) {
        return kRegistryNotFound;
    }
}

long QueryRegistryValue(RegistryKey key, const char *name, uint32_t *type, void *data,
                        uint32_t *size) {
    // Data without a size is refused because the room in the buffer would be unknown; leaving out
    // both is allowed and only tests for the value.
    if (key == nullptr || (data != nullptr && size == nullptr)) {
        return kInvalidParameter;
    }
    tkemu::RegistryValue value;
    try {
        const auto *opened = static_cast<const Key *>(key);
        if (tkemu::ReadRegistryValue(tkemu::MachineDirectory(), opened->path,
                                     name != nullptr ? name : "", &value) != 0) {
            return kRegistryNotFound;
        }
    } catch (...) {
        return kRegistryNotFound;
    }
    auto length = static_cast<uint32_t>(value.data.size());
    // Set before the size check, so the type is also reported along with kRegistryMoreData.
    if (type != nullptr) {
        *type = value.type;
    }
    // With 4 bytes stored and room for 2, nothing is copied, size becomes 4 and the caller can
    // retry. A null data pointer skips this and gets the length with success.
    if (data != nullptr && length > *size) {
        *size = length; // the size that would have been needed
        return kRegistryMoreData;
    }
    if (data != nullptr && length > 0) {
        std::memcpy(data, value.data.data(), length);
    }
    if (size != nullptr) {
        *size = length;
    }
    return kRegistrySuccess;
}

void CloseRegistryKey(RegistryKey key) {
    delete static_cast<Key *>(key);
}

} // namespace tkraid::platform
