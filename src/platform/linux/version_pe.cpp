// The version resource of a PE file (32- or 64-bit): resource directory
// type 16 (RT_VERSION), its first name, that name's first language. Only the
// headers, the section table and the resource entries on the way are read.
#include "platform/linux/version_bytes.h"
#include "platform/linux/version_resource.h"

namespace tkraid::platform::version {
namespace {

constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr uint32_t kResourceDirectory = 2;
constexpr uint32_t kTypeVersion = 16;
constexpr uint32_t kHighBit = 0x80000000u;
constexpr size_t kSectionHeader = 40;

struct PeImage {
    const FileBytes *file = nullptr;
    std::vector<uint8_t> sections; // the section table
    uint16_t sectionCount = 0;
    uint32_t resourceRva = 0;
    uint32_t resourceSize = 0;
};

// The file offset of `length` bytes at `rva`, which must lie in one
// section's raw data and in the file.
bool MapRva(const PeImage &pe, uint64_t rva, uint64_t length, uint64_t *offset) {
    for (uint16_t i = 0; i < pe.sectionCount; ++i) {
        const uint8_t *header = pe.sections.data() + size_t{i} * kSectionHeader;
        const uint64_t address = Read32(header + 12);
        const uint64_t rawSize = Read32(header + 16);
        const uint64_t rawOffset = Read32(header + 20);
        if (rva < address || !InRange(rva - address, length, rawSize)) {
            continue;
        }
        const uint64_t at = rawOffset + (rva - address);
        if (!InRange(at, length, pe.file->size)) {
            return false;
        }
        *offset = at;
        return true;
    }
    return false;
}

// The bytes of `length` at `rva`, mapped through the section table.
bool ReadRva(const PeImage &pe, uint64_t rva, size_t length, std::vector<uint8_t> *out) {
    uint64_t offset = 0;
    return MapRva(pe, rva, length, &offset) && ReadBytes(*pe.file, offset, length, out);
}

// DOS header, PE signature, file header, optional header and the resource
// entry of its data directory, then the section table.
bool ReadHeaders(const FileBytes &file, PeImage *pe) {
    std::vector<uint8_t> bytes;
    if (!ReadBytes(file, 0, 64, &bytes) || bytes[0] != 'M' || bytes[1] != 'Z') {
        return false;
    }
    const uint64_t peOffset = Read32(bytes.data() + 0x3C);
    if (!ReadBytes(file, peOffset, 24, &bytes) || Read32(bytes.data()) != 0x00004550) {
        return false;
    }
    const uint16_t sectionCount = Read16(bytes.data() + 6);
    const uint16_t optionalSize = Read16(bytes.data() + 20);
    const uint64_t optional = peOffset + 24;
    if (optionalSize < 2 || !ReadBytes(file, optional, optionalSize, &bytes)) {
        return false;
    }
    const uint16_t magic = Read16(bytes.data());
    const uint64_t countField = magic == kMagicPe32 ? 92 : magic == kMagicPe32Plus ? 108 : 0;
    const uint64_t entry = countField + 4 + 8 * kResourceDirectory;
    if (countField == 0 || entry + 8 > optionalSize ||
        Read32(bytes.data() + countField) <= kResourceDirectory) {
        return false;
    }
    pe->file = &file;
    pe->sectionCount = sectionCount;
    pe->resourceRva = Read32(bytes.data() + entry);
    pe->resourceSize = Read32(bytes.data() + entry + 4);
    return ReadBytes(file, optional + optionalSize, size_t{sectionCount} * kSectionHeader,
                     &pe->sections) &&
           pe->resourceSize != 0;
}

// The OffsetToData of a directory's entry: the one with id `id`, or the first
// entry when `id` is negative. `subdirectory` says which kind it must point to.
bool DirectoryEntry(const PeImage &pe, uint32_t directory, long id, bool subdirectory,
                    uint32_t *target) {
    std::vector<uint8_t> bytes;
    if (!ReadRva(pe, uint64_t{pe.resourceRva} + directory, 16, &bytes)) {
        return false;
    }
    const uint32_t named = Read16(bytes.data() + 12);
    const uint32_t count = named + Read16(bytes.data() + 14);
    if (count == 0 ||
        !ReadRva(pe, uint64_t{pe.resourceRva} + directory + 16, size_t{count} * 8, &bytes)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t name = Read32(bytes.data() + size_t{i} * 8);
        const uint32_t data = Read32(bytes.data() + size_t{i} * 8 + 4);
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

bool LocatePeVersionResource(const FileBytes &file, uint64_t *offset, size_t *length) {
    PeImage pe;
    uint32_t names = 0;
    uint32_t languages = 0;
    uint32_t dataEntry = 0;
    std::vector<uint8_t> entry;
    if (!ReadHeaders(file, &pe) || !DirectoryEntry(pe, 0, kTypeVersion, true, &names) ||
        !DirectoryEntry(pe, names, -1, true, &languages) ||
        !DirectoryEntry(pe, languages, -1, false, &dataEntry) ||
        !ReadRva(pe, uint64_t{pe.resourceRva} + dataEntry, 16, &entry)) {
        return false;
    }
    const uint32_t dataRva = Read32(entry.data());
    const uint32_t dataSize = Read32(entry.data() + 4);
    uint64_t at = 0;
    if (!MapRva(pe, dataRva, dataSize, &at)) {
        return false;
    }
    const size_t tree = VersionTreeLengthAt(file, at, dataSize);
    if (tree == 0) {
        return false;
    }
    *offset = at;
    *length = tree;
    return true;
}

} // namespace tkraid::platform::version
