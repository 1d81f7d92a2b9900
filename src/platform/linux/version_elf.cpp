// The version section of a little-endian ELF file (32- or 64-bit), found by
// name through the section-name string table.
#include <cstring>

#include "platform/linux/version_bytes.h"
#include "platform/linux/version_resource.h"

namespace tkraid::platform::version {
namespace {

// Walks an ELF file's section headers until one with the wanted name holds a version tree.
// ReadHeader checks the file header and fills an ElfImage, ReadSection decodes single headers from
// it, and NameEquals compares names through the string table, itself a section that is read first.
// The ElfImage points to the caller's FileBytes, which must outlive it. LocateVersionResource puts
// this search behind the one for PE files.
struct Section {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

constexpr uint32_t kNoBits = 8; // SHT_NOBITS: no bytes in the file

struct ElfImage {
    const FileBytes *file = nullptr;
    bool wide = false; // ELFCLASS64
    uint64_t sections = 0;
    uint16_t entrySize = 0;
    uint16_t count = 0;
    uint16_t names = 0;
};

// The header takes 52 bytes in 32-bit files and 64 in 64-bit ones. The class is known only after
// reading, so 64 bytes are fetched whenever the file has them. Byte 4 is the class, and byte 5
// must be 1 for little-endian.
bool ReadHeader(const FileBytes &file, ElfImage *elf) {
    std::vector<uint8_t> bytes;
    if (file.size < 52 || !ReadBytes(file, 0, file.size < 64 ? 52 : 64, &bytes) ||
        std::memcmp(bytes.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        bytes[5] != 1) {
        return false;
    }
    elf->wide = bytes[4] == 2;
    if (!elf->wide && bytes[4] != 1) {
        return false;
    }
    // A file of 52 to 63 bytes had only 52 read, while the 64-bit fields below extend to byte 63.
    if (elf->wide && file.size < 64) {
        return false;
    }
    const uint8_t *h = bytes.data();
    elf->file = &file;
    elf->sections = elf->wide ? Read64(h + 0x28) : Read32(h + 0x20);
    const size_t fields = elf->wide ? 0x3A : 0x2E;
    elf->entrySize = Read16(h + fields);
    elf->count = Read16(h + fields + 2);
    elf->names = Read16(h + fields + 4);
    // The part of an entry that ReadSection decodes, up to the end of the size field. Entries may
    // be larger, so the table is stepped through by entrySize. Requiring names below count also
    // rejects an empty table.
    const size_t needed = elf->wide ? 0x28 : 0x18;
    return elf->entrySize >= needed && elf->names < elf->count &&
           InRange(elf->sections, uint64_t{elf->count} * elf->entrySize, file.size);
}

// One section header; the table was checked to lie in the file.
bool ReadSection(const ElfImage &elf, uint16_t index, Section *s) {
    std::vector<uint8_t> bytes;
    if (!ReadBytes(*elf.file, elf.sections + uint64_t{index} * elf.entrySize,
                   elf.wide ? 0x28 : 0x18, &bytes)) {
        return false;
    }
    const uint8_t *h = bytes.data();
    s->name = Read32(h);
    s->type = Read32(h + 4);
    s->offset = elf.wide ? Read64(h + 0x18) : Read32(h + 0x10);
    s->size = elf.wide ? Read64(h + 0x20) : Read32(h + 0x14);
    return true;
}

// The length includes the terminating zero, so a longer name with the same beginning does not
// match. Checking the table against the file first keeps the sum of offset and name from wrapping.
bool NameEquals(const ElfImage &elf, const Section &table, uint32_t name, const char *wanted) {
    const size_t length = std::strlen(wanted) + 1;
    std::vector<uint8_t> bytes;
    return InRange(table.offset, table.size, elf.file->size) && InRange(name, length, table.size) &&
           ReadBytes(*elf.file, table.offset + name, length, &bytes) &&
           std::memcmp(bytes.data(), wanted, length) == 0;
}

} // namespace

bool LocateElfVersionSection(const FileBytes &file, uint64_t *offset, size_t *length) {
    ElfImage elf;
    Section names;
    if (!ReadHeader(file, &elf) || !ReadSection(elf, elf.names, &names)) {
        return false;
    }
    for (uint16_t i = 0; i < elf.count; ++i) {
        Section s;
        // A section that cannot be used is passed over and does not end the search.
        if (!ReadSection(elf, i, &s) || s.type == kNoBits ||
            !NameEquals(elf, names, s.name, kElfSectionName) ||
            !InRange(s.offset, s.size, file.size)) {
            continue;
        }
        // A length of 0 means no tree was found there, and a later section of the same name may
        // still match.
        const size_t tree = VersionTreeLengthAt(file, s.offset, s.size);
        if (tree != 0) {
            *offset = s.offset;
            *length = tree;
            return true;
        }
    }
    return false;
}

bool LocateVersionResource(const FileBytes &file, uint64_t *offset, size_t *length) {
    return LocatePeVersionResource(file, offset, length) ||
           LocateElfVersionSection(file, offset, length);
}

bool LocateVersionResource(const uint8_t *file, size_t size, size_t *offset, size_t *length) {
    // The bytes must not be null: ReadBytes would then turn to the descriptor, which is -1 here.
    const FileBytes bytes{file, -1, size};
    uint64_t at = 0;
    if (!LocateVersionResource(bytes, &at, length)) {
        return false;
    }
    *offset = static_cast<size_t>(at);
    return true;
}

} // namespace tkraid::platform::version
