// The version resource of a PE file (32- or 64-bit): resource directory
// type 16 (RT_VERSION), its first name, that name's first language.
#include "platform/linux/version_bytes.h"
#include "platform/linux/version_resource.h"

namespace tkraid::platform::version {
namespace {

constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr uint32_t kResourceDirectory = 2;
constexpr uint32_t kTypeVersion = 16;
constexpr uint32_t kHighBit = 0x80000000u;

struct PeImage {
    const uint8_t *file = nullptr;
    size_t size = 0;
    size_t sections = 0; // file offset of the section table
    uint16_t sectionCount = 0;
    uint32_t resourceRva = 0;
    uint32_t resourceSize = 0;
};

// The file offset of `length` bytes at `rva`, which must lie in one
// section's raw data and in the file.
bool MapRva(const PeImage &pe, uint64_t rva, uint64_t length, size_t *offset) {
    for (uint16_t i = 0; i < pe.sectionCount; ++i) {
        const uint8_t *header = pe.file + pe.sections + size_t{i} * 40;
        uint64_t const address = Read32(header + 12);
        uint64_t const rawSize = Read32(header + 16);
        uint64_t const rawOffset = Read32(header + 20);
        if (rva < address || !InRange(rva - address, length, rawSize)) {
            continue;
        }
        uint64_t const at = rawOffset + (rva - address);
        if (!InRange(at, length, pe.size)) {
            return false;
        }
        *offset = static_cast<size_t>(at);
        return true;
    }
    return false;
}

// DOS header, PE signature, file header, optional header and the resource
// entry of its data directory.
bool ReadHeaders(const uint8_t *file, size_t size, PeImage *pe) {
    if (size < 64 || file[0] != 'M' || file[1] != 'Z') {
        return false;
    }
    uint64_t const peOffset = Read32(file + 0x3C);
    if (!InRange(peOffset, 24, size) || Read32(file + peOffset) != 0x00004550) {
        return false;
    }
    uint16_t const optionalSize = Read16(file + peOffset + 20);
    uint64_t const optional = peOffset + 24;
    if (!InRange(optional, optionalSize, size) || optionalSize < 2) {
        return false;
    }
    uint16_t const magic = Read16(file + optional);
    uint64_t const countField = magic == kMagicPe32 ? 92 : magic == kMagicPe32Plus ? 108 : 0;
    uint64_t const entry = countField + 4 + 8 * kResourceDirectory;
    if (countField == 0 || entry + 8 > optionalSize ||
        Read32(file + optional + countField) <= kResourceDirectory) {
        return false;
    }
    pe->file = file;
    pe->size = size;
    pe->sectionCount = Read16(file + peOffset + 6);
    pe->sections = static_cast<size_t>(optional + optionalSize);
    pe->resourceRva = Read32(file + optional + entry);
    pe->resourceSize = Read32(file + optional + entry + 4);
    return InRange(pe->sections, uint64_t{pe->sectionCount} * 40, size) && pe->resourceSize != 0;
}

// The OffsetToData of a directory's entry: the one with id `id`, or the first
// entry when `id` is negative. `subdirectory` says which kind it must point to.
bool DirectoryEntry(const PeImage &pe, uint32_t directory, long id, bool subdirectory,
                    uint32_t *target) {
    size_t offset = 0;
    if (!MapRva(pe, uint64_t{pe.resourceRva} + directory, 16, &offset)) {
        return false;
    }
    uint32_t const named = Read16(pe.file + offset + 12);
    uint32_t const count = named + Read16(pe.file + offset + 14);
    size_t entries = 0;
    if (count == 0 ||
        !MapRva(pe, uint64_t{pe.resourceRva} + directory + 16, uint64_t{count} * 8, &entries)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t const name = Read32(pe.file + entries + size_t{i} * 8);
        uint32_t const data = Read32(pe.file + entries + size_t{i} * 8 + 4);
        if (id >= 0 && ((name & kHighBit) != 0 || name != static_cast<uint32_t>(id))) {
            continue;
        }
        if (((data & kHighBit) != 0) != subdirectory) {
            return false;
        }
        *target = data & ~kHighBit;
        return true;
    }
    return false;
}

} // namespace

bool LocatePeVersionResource(const uint8_t *file, size_t size, size_t *offset, size_t *length) {
    PeImage pe;
    uint32_t names = 0;
    uint32_t languages = 0;
    uint32_t dataEntry = 0;
    size_t entry = 0;
    if (!ReadHeaders(file, size, &pe) || !DirectoryEntry(pe, 0, kTypeVersion, true, &names) ||
        !DirectoryEntry(pe, names, -1, true, &languages) ||
        !DirectoryEntry(pe, languages, -1, false, &dataEntry) ||
        !MapRva(pe, uint64_t{pe.resourceRva} + dataEntry, 16, &entry)) {
        return false;
    }
    uint32_t const dataRva = Read32(file + entry);
    uint32_t const dataSize = Read32(file + entry + 4);
    size_t at = 0;
    if (!MapRva(pe, dataRva, dataSize, &at)) {
        return false;
    }
    size_t const tree = VersionTreeLength(file + at, dataSize);
    if (tree == 0) {
        return false;
    }
    *offset = at;
    *length = tree;
    return true;
}

} // namespace tkraid::platform::version
