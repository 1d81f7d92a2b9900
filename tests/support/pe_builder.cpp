/*
 * Assembles small DLL images in memory with a version resource, and can write bytes to a temporary
 * file. BuildPe makes the resource section first, because the headers need its padded size, then
 * appends headers and sections in file order to one buffer. Within the version tree, Begin leaves
 * a node's length at 0 and End fills it in once the children are written, so the calls must nest.
 */
#include "support/pe_builder.h"

#include "support/temp_dir.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tkraid::testing {
namespace {

// A growing little-endian buffer: U16 and U32 append, while Set16 and Set32 overwrite bytes that
// must already exist. Pad aligns relative to the start of this buffer, so the version tree is
// built in one of its own.
class Bytes {
public:
    std::vector<uint8_t> data;

    size_t Size() const { return data.size(); }
    void U16(uint32_t v) {
        data.push_back(static_cast<uint8_t>(v));
        data.push_back(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void Pad(size_t alignment) {
        while (data.size() % alignment != 0) {
            data.push_back(0);
        }
    }
    void Wide(const std::string &text) {
        for (char c : text) {
            // The cast to an unsigned byte keeps a char above 0x7F from being sign-extended. Each
            // char becomes one 16-bit unit, with no UTF-8 decoding.
            U16(static_cast<uint8_t>(c));
        }
        U16(0);
    }
    void Set16(size_t at, uint32_t v) {
        data[at] = static_cast<uint8_t>(v);
        data[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void Set32(size_t at, uint32_t v) {
        Set16(at, v & 0xFFFF);
        Set16(at + 2, v >> 16);
    }
};

// Node header and key; returns the node's start. wLength is set by End.
size_t Begin(Bytes &b, const std::string &key, uint32_t valueLength, uint32_t type) {
    // Padding comes before the start is taken, so it belongs to neither this node nor the length
    // of the sibling before it. A "Translation" node has 6 header bytes and 24 for the key, padded
    // from 30 to 32 before its value.
    b.Pad(4);
    const size_t start = b.Size();
    b.U16(0);
    b.U16(valueLength);
    b.U16(type);
    b.Wide(key);
    b.Pad(4);
    return start;
}

void End(Bytes &b, size_t start) {
    b.Set16(start, static_cast<uint32_t>(b.Size() - start));
}

void StringTables(Bytes &b, const std::vector<StringTable> &tables) {
    const size_t info = Begin(b, "StringFileInfo", 0, 1);
    for (const StringTable &table : tables) {
        const size_t t = Begin(b, table.key, 0, 1);
        for (const auto &[name, value] : table.strings) {
            // Text lengths count 16-bit units with the terminator, not bytes: "9.9" gives 4
            // although it takes 8 bytes. The binary Translation value is counted in bytes instead.
            const size_t s = Begin(b, name, static_cast<uint32_t>(value.size() + 1), 1);
            b.Wide(value);
            End(b, s);
        }
        End(b, t);
    }
    End(b, info);
}

void VarFileInfo(Bytes &b, const std::vector<uint32_t> &translations) {
    const size_t info = Begin(b, "VarFileInfo", 0, 1);
    const size_t var = Begin(b, "Translation", static_cast<uint32_t>(translations.size() * 4), 0);
    for (uint32_t t : translations) {
        b.U32(t);
    }
    End(b, var);
    End(b, info);
}

// Root, type 3 (icon) and type 16 (version) entries, one name, one language.
void ResourceDirectory(Bytes &b, uint32_t sectionRva, const std::vector<uint8_t> &tree,
                       bool withVersion) {
    // A directory header takes 16 bytes and an entry 8, which fixes the offsets used below: 16 + 2
    // * 8 = 0x20, then 0x38, then 0x50, and the 16-byte data entry ends at 0x60.
    auto directory = [&](uint32_t ids) {
        b.U32(0); // characteristics
        b.U32(0); // time stamp
        b.U32(0); // version
        b.U16(0); // named entries
        b.U16(ids);
    };
    directory(withVersion ? 2 : 1);
    b.U32(3);
    // The high bit marks an offset to another directory; without it, as with 0x50 below, the
    // offset leads to a data entry.
    b.U32(0x80000000u | 0x20); // icons share the name directory
    if (withVersion) {
        b.U32(16);
        b.U32(0x80000000u | 0x20);
    } else {
        // An empty entry, not counted in the header, keeps the next directory at 0x20.
        b.U32(0);
        b.U32(0);
    }
    directory(1); // at 0x20
    b.U32(1);
    b.U32(0x80000000u | 0x38);
    directory(1); // at 0x38
    b.U32(0x0409);
    b.U32(0x50);
    // Unlike the offsets above, which count from the start of the section, this is an address
    // relative to the image base.
    b.U32(sectionRva + 0x60); // data entry at 0x50
    b.U32(static_cast<uint32_t>(tree.size()));
    b.U32(0);
    b.U32(0);
    b.data.insert(b.data.end(), tree.begin(), tree.end()); // at 0x60
}

} // namespace

std::vector<uint8_t> BuildVersionTree(const VersionSpec &spec) {
    Bytes b;
    const size_t root = Begin(b, "VS_VERSION_INFO", 52, 0);
    // Thirteen words make the 52 bytes announced to Begin; the last three are not listed and are
    // therefore 0.
    const uint32_t fixed[13] = {0xFEEF04BD, 0x10000, 0x10002, 3, 0x10002, 3, 0x3F, 0, 0x40004, 2};
    for (uint32_t v : fixed) {
        b.U32(v);
    }
    if (!spec.tables.empty()) {
        StringTables(b, spec.tables);
    }
    if (spec.withVarFileInfo) {
        VarFileInfo(b, spec.translations);
    }
    End(b, root);
    return b.data;
}

VersionSpec ProductVersionSpec(const std::string &version) {
    VersionSpec spec;
    spec.tables.push_back({"040904b0", {{"FileVersion", "9.9"}, {"ProductVersion", version}}});
    return spec;
}

std::vector<uint8_t> BuildPe(const PeSpec &spec, PeLayout *layout) {
    constexpr uint32_t kPeOffset = 0x80;
    constexpr uint32_t kTextRva = 0x1000;
    constexpr uint32_t kResourceRva = 0x2000;
    constexpr uint32_t kResourceFile = 0x400;
    const uint32_t optionalSize = spec.pe32Plus ? 240 : 224;

    Bytes rsrc;
    const std::vector<uint8_t> tree = BuildVersionTree(spec.version);
    // Without withVersion only the type 16 entry is left out; the tree's bytes stay in the
    // section, reached through the icon entry.
    ResourceDirectory(rsrc, kResourceRva, tree, spec.withVersion);
    rsrc.Pad(0x200);

    Bytes b;
    b.data.resize(kPeOffset);
    b.data[0] = 'M';
    b.data[1] = 'Z';
    b.Set32(0x3C, kPeOffset);
    b.U32(0x00004550);
    b.U16(spec.pe32Plus ? 0x8664 : 0x14C);
    b.U16(2); // sections
    b.U32(0);
    b.U32(0);
    b.U32(0);
    b.U16(optionalSize);
    b.U16(0x2102); // DLL
    const size_t optional = b.Size();
    b.data.resize(optional + optionalSize);
    b.Set16(optional, spec.pe32Plus ? 0x20B : 0x10B);
    // The directory table follows the fixed fields, and the word before it holds its count.
    // Sixteen entries of 8 bytes fill the header exactly: 96 + 128 = 224, or 112 + 128 = 240. The
    // resource entry is index 2, hence the offsets 16 and 20.
    const size_t dirs = optional + (spec.pe32Plus ? 112 : 96);
    b.Set32(dirs - 4, 16);
    b.Set32(dirs + 16, kResourceRva);
    b.Set32(dirs + 20, static_cast<uint32_t>(rsrc.Size()));
    const size_t sections = b.Size();
    auto section = [&](const char *name, uint32_t rva, uint32_t size, uint32_t file) {
        size_t const at = b.Size();
        b.data.resize(at + 40);
        // The name is copied without a terminator into an 8-byte field, so it must not be longer
        // than that.
        std::memcpy(&b.data[at], name, std::strlen(name));
        b.Set32(at + 8, size);
        b.Set32(at + 12, rva);
        b.Set32(at + 16, size);
        b.Set32(at + 20, file);
    };
    section(".text", kTextRva, 0x200, 0x200);
    section(".rsrc", kResourceRva, static_cast<uint32_t>(rsrc.Size()), kResourceFile);
    // The headers end at 0x1D8 at most, so this only adds padding. Adding sections must not push
    // them past 0x200, or the resize would cut them.
    b.data.resize(0x200, 0);
    b.data.resize(kResourceFile, 0xCC); // .text: filler
    b.data.insert(b.data.end(), rsrc.data.begin(), rsrc.data.end());
    if (layout != nullptr) {
        *layout = {kPeOffset, optional, sections, kResourceFile, kResourceFile + 0x60, tree.size()};
    }
    return b.data;
}

std::string WriteTempFile(const std::string &name, const std::vector<uint8_t> &bytes) {
    // The process's directory of written files, removed when the process ends.
    static const TempDir temp("test");
    std::filesystem::path const path = temp.Inside(name);
    // A second call with the same name replaces the earlier file. The stream closes on return,
    // before the caller can use the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

} // namespace tkraid::testing
