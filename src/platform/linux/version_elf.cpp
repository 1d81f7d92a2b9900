// The version section of a little-endian ELF file (32- or 64-bit), found by
// name through the section-name string table.
#include <cstring>

#include "platform/linux/version_bytes.h"
#include "platform/linux/version_resource.h"

namespace tkraid::platform::version {
namespace {

struct Section {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

constexpr uint32_t kNoBits = 8; // SHT_NOBITS: no bytes in the file

struct ElfImage {
    const uint8_t *file = nullptr;
    size_t size = 0;
    bool wide = false; // ELFCLASS64
    uint64_t sections = 0;
    uint16_t entrySize = 0;
    uint16_t count = 0;
    uint16_t names = 0;
};

bool ReadHeader(const uint8_t *file, size_t size, ElfImage *elf) {
    if (size < 52 ||
        std::memcmp(file,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        file[5] != 1) {
        return false;
    }
    elf->wide = file[4] == 2;
    if (!elf->wide && file[4] != 1) {
        return false;
    }
    if (elf->wide && size < 64) {
        return false;
    }
    elf->file = file;
    elf->size = size;
    elf->sections = elf->wide ? Read64(file + 0x28) : Read32(file + 0x20);
    size_t const fields = elf->wide ? 0x3A : 0x2E;
    elf->entrySize = Read16(file + fields);
    elf->count = Read16(file + fields + 2);
    elf->names = Read16(file + fields + 4);
    size_t const needed = elf->wide ? 0x28 : 0x18;
    return elf->entrySize >= needed && elf->names < elf->count &&
           InRange(elf->sections, uint64_t{elf->count} * elf->entrySize, size);
}

Section ReadSection(const ElfImage &elf, uint16_t index) {
    const uint8_t *h = elf.file + elf.sections + uint64_t{index} * elf.entrySize;
    Section s;
    s.name = Read32(h);
    s.type = Read32(h + 4);
    s.offset = elf.wide ? Read64(h + 0x18) : Read32(h + 0x10);
    s.size = elf.wide ? Read64(h + 0x20) : Read32(h + 0x14);
    return s;
}

bool NameEquals(const ElfImage &elf, const Section &table, uint32_t name, const char *wanted) {
    size_t const length = std::strlen(wanted) + 1;
    return InRange(table.offset, table.size, elf.size) && InRange(name, length, table.size) &&
           std::memcmp(elf.file + table.offset + name, wanted, length) == 0;
}

} // namespace

bool LocateElfVersionSection(const uint8_t *file, size_t size, size_t *offset, size_t *length) {
    ElfImage elf;
    if (!ReadHeader(file, size, &elf)) {
        return false;
    }
    Section const names = ReadSection(elf, elf.names);
    for (uint16_t i = 0; i < elf.count; ++i) {
        Section const s = ReadSection(elf, i);
        if (s.type == kNoBits || !NameEquals(elf, names, s.name, kElfSectionName) ||
            !InRange(s.offset, s.size, size)) {
            continue;
        }
        size_t const tree = VersionTreeLength(file + s.offset, static_cast<size_t>(s.size));
        if (tree != 0) {
            *offset = static_cast<size_t>(s.offset);
            *length = tree;
            return true;
        }
    }
    return false;
}

bool LocateVersionResource(const uint8_t *file, size_t size, size_t *offset, size_t *length) {
    return LocatePeVersionResource(file, size, offset, length) ||
           LocateElfVersionSection(file, size, offset, length);
}

} // namespace tkraid::platform::version
