// Version resources on Linux: read from the module file itself, a PE file's
// resource section or the version section of an ELF file.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/linux/version_resource.h"
#include "platform/platform.h"

namespace tkraid::platform {
namespace {

// Module files larger than this are not read.
constexpr long kMaxModuleSize = 512L * 1024 * 1024;

bool ReadWholeFile(const char *fileName, std::vector<uint8_t> *bytes) {
    if (fileName == nullptr || fileName[0] == '\0') {
        return false;
    }
    FILE *file = std::fopen(fileName, "rb");
    if (file == nullptr) {
        return false;
    }
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    long const size = ok ? std::ftell(file) : -1;
    ok = ok && size >= 0 && size <= kMaxModuleSize && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        bytes->resize(static_cast<size_t>(size));
        ok = std::fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
    }
    std::fclose(file);
    return ok;
}

// The file's version tree, copied out of it.
bool ReadVersionTree(const char *fileName, std::vector<uint8_t> *tree) {
    std::vector<uint8_t> file;
    size_t offset = 0;
    size_t length = 0;
    if (!ReadWholeFile(fileName, &file) ||
        !version::LocateVersionResource(file.data(), file.size(), &offset, &length)) {
        return false;
    }
    tree->assign(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + length));
    return true;
}

} // namespace

uint32_t GetFileVersionInfoSize(const char *fileName) {
    std::vector<uint8_t> tree;
    if (!ReadVersionTree(fileName, &tree)) {
        return 0;
    }
    return static_cast<uint32_t>(version::VersionBlockSize(tree.size()));
}

bool GetFileVersionInfo(const char *fileName, uint32_t size, void *block) {
    std::vector<uint8_t> tree;
    if (block == nullptr || !ReadVersionTree(fileName, &tree) ||
        size < version::VersionBlockSize(tree.size())) {
        return false;
    }
    version::FillVersionBlock(tree.data(), tree.size(), static_cast<uint8_t *>(block));
    return true;
}

bool QueryVersionValue(const void *block, const char *subBlock, void **value, uint32_t *length) {
    return version::FindVersionValue(static_cast<const uint8_t *>(block), subBlock, value, length);
}

// The file that holds the library's version block: the shared object, or the
// program itself when the library is linked into it.
bool GetLibraryModulePath(char *buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return false;
    }
    Dl_info info{};
    link_map *module = nullptr;
    if (dladdr1(version::LibraryVersionBlock(), &info, reinterpret_cast<void **>(&module),
                RTLD_DL_LINKMAP) == 0 ||
        module == nullptr || info.dli_fname == nullptr) {
        return false;
    }
    if (module->l_name == nullptr || module->l_name[0] == '\0') {
        // The program: its name as started may be relative, its file is not.
        ssize_t const n = readlink("/proc/self/exe", buffer, size - 1);
        if (n <= 0 || static_cast<size_t>(n) >= size - 1) {
            return false;
        }
        buffer[n] = '\0';
        return true;
    }
    size_t const length = std::strlen(module->l_name);
    if (length >= size) {
        return false;
    }
    std::memcpy(buffer, module->l_name, length + 1);
    return true;
}

} // namespace tkraid::platform
