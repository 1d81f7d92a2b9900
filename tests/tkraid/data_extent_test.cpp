// Where a disk's data ends, read from images made by the real mke2fs,
// mkfs.xfs, mkntfs, mkfs.fat and sfdisk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "data_extent.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace tkraid::testing {
namespace {

// Reads the image file as the disk.
SectorReader ImageReader(const std::string &path) {
    // The lambda keeps its own copy of path and opens the file anew on each call, so the reader
    // may outlive the caller's string and carries no stream position or error state from one read
    // to the next.
    return [path](std::uint64_t first, std::uint32_t count, std::uint8_t *out) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(first * kDiskSectorBytes));
        in.read(reinterpret_cast<char *>(out), std::streamsize{count} * kDiskSectorBytes);
        // A read that runs past the image's end gets fewer bytes than asked, which sets the
        // stream's fail state, so a short read counts as a failed one, just like a file that does
        // not open.
        return static_cast<bool>(in);
    };
}

bool Have(const char *program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null").c_str()) == 0;
}

TEST(DataExtent, PartitionTablesAndFileSystemsTellWhereTheDataEnds) {
    TempDir dir("data-extent");
    const std::string img = dir.Inside("disk.img");
    const struct {
        const char *program;
        const char *size; // the image's
        std::string make; // IMG stands for the image
        // The first sector after the data, counted from the image's start in 512-byte sectors.
        // 5000 blocks of 4096 bytes end at 5000 * 8 = 40000, 7001 blocks of 2048 at 7001 * 4 =
        // 28004, and a partition of 10000 sectors from 42048 at 52048.
        std::uint64_t end;
        // Looked for as a part of the description, so a short text such as "ext4" is enough.
        const char *what;
    } cases[] = {
        {"mke2fs", "64M", "mke2fs -q -F -t ext4 -b 1024 IMG", 131072, "an ext4 file system"},
        {"mke2fs", "64M", "mke2fs -q -F -t ext4 -O 64bit -b 1024 IMG 40000", 80000, "ext4"},
        {"mke2fs", "64M", "mke2fs -q -F -t ext3 -b 4096 IMG 5000", 40000, "an ext3 file system"},
        {"mke2fs", "64M", "mke2fs -q -F -t ext2 -b 2048 IMG 7001", 28004, "an ext2 file system"},
        {"mkfs.xfs", "512M", "mkfs.xfs -q -f -d size=320m IMG", 655360, "an XFS file system"},
        {"mkntfs", "64M", "mkntfs -F -Q -q IMG 100000", 100000, "an NTFS file system"},
        {"mkfs.fat", "64M", "mkfs.fat -I IMG 30000", 60000, "a FAT file system"},
        {"mkfs.fat", "64M", "mkfs.fat -I -F 32 IMG 40000", 80000, "a FAT32 file system"},
        {"sfdisk", "64M", "printf '2048,40000\\n42048,10000,L\\n' | sfdisk -q IMG", 52048,
         "partition 2 (MBR)"},
        // The extended partition holds the logical ones.
        {"sfdisk", "64M", "printf '2048,20000\\n22048,60000,E\\n24096,10000\\n' | sfdisk -q IMG",
         82048, "partition 2 (MBR)"},
        // The backup GPT at the disk's end is no data.
        {"sfdisk", "64M", "printf 'label: gpt\\n2048,40000\\n50000,20000\\n' | sfdisk -q IMG",
         70000, "partition 2 (GPT)"},
        // A file system inside a partition: the partition counts.
        {"sfdisk", "64M",
         "printf '2048,30000\\n' | sfdisk -q IMG && mke2fs -q -F -E offset=1048576 IMG 15000",
         32048, "partition 1 (MBR)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.make);
        if (!Have(c.program)) {
            std::printf("skipped, %s not installed: %s\n", c.program, c.make.c_str());
            continue;
        }
        // truncate keeps the bytes of a file that exists, so without the removal the tables and
        // signatures of the previous case would still be in the image.
        std::remove(img.c_str());
        std::string command = c.make;
        // The search starts from the front after each replacement, so the image's path must not
        // contain IMG itself, or the loop would not end.
        for (auto at = command.find("IMG"); at != std::string::npos; at = command.find("IMG")) {
            command.replace(at, 3, img);
        }
        // The parentheses put the whole command, pipes and && included, under one redirection, and
        // it runs only once truncate has made the image.
        ASSERT_EQ(std::system(("truncate -s " + std::string(c.size) + " " + img + " && (" +
                               command + ") >/dev/null 2>&1")
                                  .c_str()),
                  0);
        const DataExtentRead read = FindDataExtent(ImageReader(img));
        ASSERT_TRUE(read.readable);
        // Checked with ASSERT because the lines below dereference data.
        ASSERT_TRUE(read.data);
        EXPECT_EQ(read.data->end, c.end);
        EXPECT_TRUE(Contains(read.data->what, c.what)) << read.data->what;
    }
}

TEST(DataExtent, BlankDisksTellNothingAndUnreadableOnesSaySo) {
    TempDir dir("data-extent");
    const std::string img = dir.Inside("blank.img");
    ASSERT_EQ(std::system(("truncate -s 4M " + img).c_str()), 0);
    const DataExtentRead blank = FindDataExtent(ImageReader(img));
    // The two answers are separate: a disk of zeros can be read but has no data to report.
    EXPECT_TRUE(blank.readable);
    EXPECT_FALSE(blank.data);

    const DataExtentRead unreadable =
        FindDataExtent([](std::uint64_t, std::uint32_t, std::uint8_t *) { return false; });
    EXPECT_FALSE(unreadable.readable);

    // A GPT whose table cannot be read is not taken for a disk without data.
    if (Have("sfdisk")) {
        ASSERT_EQ(std::system(
                      ("printf 'label: gpt\\n2048,4000\\n' | sfdisk -q " + img + " >/dev/null 2>&1")
                          .c_str()),
                  0);
        const SectorReader image = ImageReader(img);
        const DataExtentRead cut =
            FindDataExtent([&](std::uint64_t first, std::uint32_t count, std::uint8_t *out) {
                // Reads that start at sector 0 or 1, where the MBR and the GPT header lie, reach
                // the image; those from sector 2 on fail without touching it.
                return first < 2 && image(first, count, out); // the table from sector 2 fails
            });
        EXPECT_FALSE(cut.readable);
    }
}

} // namespace
} // namespace tkraid::testing
