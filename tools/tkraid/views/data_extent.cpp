/*
 * Finds the first sector past the data on a disk, reading only through the caller's callback.
 * FindDataExtent loads sectors 0 to 3, offers sector 0 to the NTFS, FAT and XFS recognisers, then
 * reads it as an MBR, and tries ext on sectors 2 and 3 last. A protective MBR entry leads to
 * further reads, for the GPT header and its entries. A recogniser that does not know the bytes
 * answers nullopt and the next one gets its turn, whereas a failed read ends the search with
 * `readable` false.
 */
#include "data_extent.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tkraid {

namespace {

using Sector = std::array<std::uint8_t, kDiskSectorBytes>;

constexpr std::uint8_t kMbrProtectiveGpt = 0xEE;
constexpr std::uint32_t kMaxGptEntries = 1024;
// The most that SectorReader accepts in one call; ReadSectors splits longer reads to keep to it.
constexpr std::uint32_t kMaxReadSectors = 128;

// Little-endian, as NTFS, FAT, ext, MBR and GPT store numbers: the highest byte is taken first, so
// 00 02 gives 0x0200, which is 512. At most 8 bytes fit the result.
std::uint64_t Le(const std::uint8_t *p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Big-endian, which XFS uses: 00 00 10 00 gives 4096.
std::uint64_t Be(const std::uint8_t *p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

// The terminating zero is not compared, so "FAT" matches both "FAT12" and "FAT16" labels.
bool Holds(const std::uint8_t *p, const char *text) {
    return std::memcmp(p, text, std::strlen(text)) == 0;
}

bool BootSignature(const Sector &s) {
    return s[510] == 0x55 && s[511] == 0xAA;
}

// A size in units of `unit` bytes as whole sectors, rounded up.
std::uint64_t Sectors(std::uint64_t count, std::uint64_t unit) {
    const std::uint64_t bytes = count * unit;
    // Adding 511 first rounds up: 3 units of 256 bytes are 768 bytes, and 1279 / 512 gives 2
    // sectors.
    return (bytes + kDiskSectorBytes - 1) / kDiskSectorBytes;
}

std::optional<DataExtent> Ntfs(const Sector &s) {
    const std::uint64_t bytesPerSector = Le(&s[11], 2);
    if (!Holds(&s[3], "NTFS    ") || bytesPerSector < 256 || bytesPerSector > 4096) {
        return std::nullopt;
    }
    // The backup boot sector lies just past the volume's own sectors.
    return DataExtent{Sectors(Le(&s[40], 8) + 1, bytesPerSector), "an NTFS file system"};
}

std::optional<DataExtent> Fat(const Sector &s) {
    const std::uint64_t bytesPerSector = Le(&s[11], 2);
    const std::uint8_t perCluster = s[13];
    const bool fat16 = Holds(&s[54], "FAT");
    const bool fat32 = Holds(&s[82], "FAT32");
    // The label alone is weak evidence, so the geometry must make sense too. The cluster test
    // accepts powers of two only: 8 & 7 is 0 and passes, 6 & 5 is 4 and fails.
    if (!BootSignature(s) || (!fat16 && !fat32) ||
        (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 &&
         bytesPerSector != 4096) ||
        perCluster == 0 || (perCluster & (perCluster - 1)) != 0 || Le(&s[14], 2) == 0 ||
        s[16] == 0) {
        return std::nullopt;
    }
    // A 16-bit total of zero means the volume's sector count is in the 32-bit field instead.
    const std::uint64_t small = Le(&s[19], 2);
    const std::uint64_t total = small != 0 ? small : Le(&s[32], 4);
    return DataExtent{Sectors(total, bytesPerSector),
                      fat32 ? "a FAT32 file system" : "a FAT file system"};
}

std::optional<DataExtent> Xfs(const Sector &s) {
    const std::uint64_t blockSize = Be(&s[4], 4);
    if (!Holds(&s[0], "XFSB") || blockSize < 512 || blockSize > 65536) {
        return std::nullopt;
    }
    // The size is counted in file system blocks: 262144 blocks of 4096 bytes end at sector
    // 2097152.
    return DataExtent{Sectors(Be(&s[8], 8), blockSize), "an XFS file system"};
}

// The superblock is the 1024 bytes from byte 1024: sectors 2 and 3.
std::optional<DataExtent> Ext(const std::uint8_t *sb) {
    const std::uint64_t logBlock = Le(&sb[24], 4);
    // The block size is 1024 shifted left by this value, so 2 means 4096 bytes; the limit of 6
    // also keeps the shift below in range.
    if (Le(&sb[56], 2) != 0xEF53 || logBlock > 6) {
        return std::nullopt;
    }
    const std::uint64_t compat = Le(&sb[92], 4);
    const std::uint64_t incompat = Le(&sb[96], 4);
    std::uint64_t blocks = Le(&sb[4], 4);
    if ((incompat & 0x80) != 0) { // 64-bit block numbers
        blocks |= Le(&sb[0x150], 4) << 32;
    }
    // The incompat bits are tested first, because a file system that has them may also carry
    // compat bit 0x4 and would then be called ext3. Only the wording depends on this, not the
    // size.
    const char *kind = (incompat & (0x40 | 0x80 | 0x200)) != 0 ? "ext4"
                       : (compat & 0x4) != 0                   ? "ext3"
                                                               : "ext2";
    return DataExtent{Sectors(blocks, std::uint64_t{1024} << logBlock),
                      fmt::format("an {} file system", kind)};
}

struct MbrEntry {
    std::uint8_t type;
    // Read from 32-bit fields but kept in 64 bits, so that start + count cannot wrap.
    std::uint64_t start, count;
};

// The four entries, or nullopt when the sector is no partition table.
std::optional<std::array<MbrEntry, 4>> MbrEntries(const Sector &s) {
    if (!BootSignature(s)) {
        return std::nullopt;
    }
    std::array<MbrEntry, 4> entries{};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t *e = &s[446 + 16 * i];
        // The first byte of an entry can only be 0 or 0x80. Any other value means these bytes are
        // not a table, and the whole sector is refused.
        if (e[0] != 0 && e[0] != 0x80) {
            return std::nullopt;
        }
        entries[i] = {e[4], Le(&e[8], 4), Le(&e[12], 4)};
        any = any || (entries[i].type != 0 && entries[i].count != 0);
    }
    // A table with no used entry counts as none, which lets FindDataExtent go on to look for ext.
    if (!any) {
        return std::nullopt;
    }
    return entries;
}

// An extended partition's entry covers its logical partitions.
DataExtent MbrExtent(const std::array<MbrEntry, 4> &entries) {
    DataExtent out{0, ""};
    for (int i = 0; i < 4; ++i) {
        const MbrEntry &e = entries[i];
        // Entries need not be in disk order, so the furthest end wins, not the last entry: 4096 +
        // 500 beats 2048 + 1000. On a tie the lower number keeps the name.
        if (e.type != 0 && e.count != 0 && e.start + e.count > out.end) {
            out = {e.start + e.count, fmt::format("partition {} (MBR)", i + 1)};
        }
    }
    return out;
}

// Fills `out` in chunks: 300 sectors are read as 128, 128 and 44. After a failure the contents are
// incomplete and must not be used; a count of zero succeeds without a read.
bool ReadSectors(const SectorReader &read, std::uint64_t first, std::uint64_t count,
                 std::vector<std::uint8_t> *out) {
    out->assign(static_cast<std::size_t>(count) * kDiskSectorBytes, 0);
    for (std::uint64_t done = 0; done < count;) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxReadSectors, count - done));
        if (!read(first + done, n,
                  out->data() + static_cast<std::size_t>(done) * kDiskSectorBytes)) {
            return false;
        }
        done += n;
    }
    return true;
}

// The GPT's partitions; nullopt when the header at sector 1 is no GPT's.
std::optional<DataExtentRead> Gpt(const SectorReader &read) {
    Sector header{};
    if (!read(1, 1, header.data())) {
        return DataExtentRead{false, std::nullopt};
    }
    const std::uint64_t entriesAt = Le(&header[72], 8);
    const std::uint64_t count = Le(&header[80], 4);
    const std::uint64_t size = Le(&header[84], 4);
    // Checked before the table is read: the limits cap the buffer at 1024 x 4096 bytes, and a size
    // of at least 128 keeps the fields used below inside each entry.
    if (!Holds(&header[0], "EFI PART") || count > kMaxGptEntries || size < 128 || size > 4096 ||
        size % 8 != 0 || entriesAt < 2) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> table;
    if (!ReadSectors(read, entriesAt, Sectors(count, size), &table)) {
        return DataExtentRead{false, std::nullopt};
    }
    // A GPT without partitions therefore reports an end of 0, not nullopt: a table was found, but
    // nothing in it takes up space.
    DataExtent out{0, "the GPT"};
    static const std::uint8_t kUnused[16] = {};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t *e = &table[i * static_cast<std::size_t>(size)];
        const std::uint64_t last = Le(&e[40], 8);
        // An entry whose first 16 bytes, the partition type, are zero is unused. The last sector
        // is inclusive, hence the + 1: 2047 gives an end of 2048.
        if (std::memcmp(e, kUnused, 16) != 0 && last + 1 > out.end) {
            out = {last + 1, fmt::format("partition {} (GPT)", i + 1)};
        }
    }
    return DataExtentRead{true, out};
}

} // namespace

DataExtentRead FindDataExtent(const SectorReader &read) {
    std::vector<std::uint8_t> head;
    if (!ReadSectors(read, 0, 4, &head)) {
        return {false, std::nullopt};
    }
    Sector first{};
    std::memcpy(first.data(), head.data(), first.size());
    // A file system's boot sector also ends in 55 AA: it is told apart first.
    for (const auto &found : {Ntfs(first), Fat(first), Xfs(first)}) {
        if (found) {
            return {true, found};
        }
    }
    // Comes before ext, so that an old superblock left in sectors 2 and 3 of a partitioned disk
    // does not hide the partitions.
    if (const auto entries = MbrEntries(first)) {
        const bool protective =
            std::any_of(entries->begin(), entries->end(),
                        [](const MbrEntry &e) { return e.type == kMbrProtectiveGpt; });
        if (protective) {
            // Without a valid GPT header the search falls through to the MBR entries themselves,
            // the protective one included.
            if (auto gpt = Gpt(read)) {
                return *gpt;
            }
        }
        return {true, MbrExtent(*entries)};
    }
    if (auto ext = Ext(head.data() + 2 * kDiskSectorBytes)) {
        return {true, ext};
    }
    return {true, std::nullopt};
}

} // namespace tkraid
