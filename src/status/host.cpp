// Host information served to callers: a registry switch and a module's
// product version.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "TKRaidAPI.h"
#include "platform/platform.h"
#include "status/settings.h"

namespace tkraid {
namespace {

// Longest product version text that is accepted at all.
constexpr size_t kMaxVersionText = 30;

// The file's first translation with its halves exchanged: language in the
// high word, code page in the low word.
bool FirstTranslation(const void *block, uint32_t *code) {
    void *value = nullptr;
    uint32_t length = 0;
    if (!platform::QueryVersionValue(block, "\\VarFileInfo\\Translation", &value, &length) ||
        value == nullptr || length < 4) {
        return false;
    }
    uint8_t bytes[4];
    std::memcpy(bytes, value, sizeof bytes);
    const uint32_t language = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1])
                                                                    << 8;
    const uint32_t codePage = static_cast<uint32_t>(bytes[2]) | static_cast<uint32_t>(bytes[3])
                                                                    << 8;
    *code = language << 16 | codePage;
    return true;
}

// The "ProductVersion" text for a translation, null when missing or too long.
const char *ProductVersionText(const void *block, uint32_t code) {
    char path[64];
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%08lx\\%s",
                  static_cast<unsigned long>(code), "ProductVersion");
    void *value = nullptr;
    uint32_t length = 0;
    if (!platform::QueryVersionValue(block, path, &value, &length) || value == nullptr) {
        return nullptr;
    }
    const char *text = static_cast<const char *>(value);
    return strnlen(text, kMaxVersionText + 1) <= kMaxVersionText ? text : nullptr;
}

} // namespace
} // namespace tkraid

extern "C" {

TKRAID_API int TKRAID_CALL IsShowDiskInfoForNonRaidMode(void) {
    return tkraid::ReadSetting("ShowDiskInfoForNonRaidMode") == tkraid::SettingState::Set ? 1 : 0;
}

// The output is left alone when the file has no readable version resource or
// translation table, and emptied when the text is missing or too long.
TKRAID_API int TKRAID_CALL GetProductVersion(const char *fileName, char *version, int maxLength,
                                             uint32_t translation) {
    if (fileName == nullptr || fileName[0] == '\0' || version == nullptr) {
        return 0;
    }
    const uint32_t size = tkraid::platform::GetFileVersionInfoSize(fileName);
    if (size == 0) {
        return 0;
    }
    std::vector<uint8_t> block(size);
    uint32_t fileCode = 0;
    if (!tkraid::platform::GetFileVersionInfo(fileName, size, block.data()) ||
        !tkraid::FirstTranslation(block.data(), &fileCode)) {
        return 0;
    }
    const char *text =
        tkraid::ProductVersionText(block.data(), translation != 0 ? translation : fileCode);
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    if (text == nullptr || maxLength < 0 || length > static_cast<size_t>(maxLength)) {
        version[0] = '\0';
        return 0;
    }
    std::memcpy(version, text, length + 1);
    return 1;
}

} // extern "C"
