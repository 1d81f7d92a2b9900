// tkraid create --from-disk over a disk whose data reaches past what the new
// array keeps: refused before anything is written, with the sectors that
// would be lost and what to do; a file system that fits comes through whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/lab_machine.h"

namespace tkraid::testing {
namespace {

// 64 MiB disks: a member keeps 130 816 sectors (65 408 KiB) of each.
constexpr const char *kDiskSize = "64M";

class FromDiskFit : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        if (!IsSkipped() && std::system("command -v mke2fs >/dev/null && command -v e2fsck "
                                        ">/dev/null && command -v sfdisk >/dev/null") != 0) {
            GTEST_SKIP() << "e2fsprogs or fdisk not installed";
        }
    }
};

TEST_F(FromDiskFit, DataPastTheArraysEndIsRefusedUnlessTruncateIsGiven) {
    const struct {
        const char *level;
        const char *disks;
        std::string layout; // a shell command over IMG, disk 0's image
        bool truncate;
        const char *refusal; // empty: created
    } cases[] = {
        // A mirror of the issue: an ext4 made on the whole disk.
        {"raid1", "0,1", "mke2fs -q -F -t ext4 -b 1024 IMG", false,
         "holds an ext4 file system that ends at sector 131072, but the new array keeps only the "
         "first 130816 sectors of the disk: the last 256 sectors (128.0 KiB) would be lost"},
        // A stripe is larger than the disk, yet keeps only a member's length of it.
        {"raid0", "0,1", "mke2fs -q -F -t ext4 -b 1024 IMG 65409", false, "the last 2 sectors"},
        {"jbod", "0,1", "printf '2048,\\n' | sfdisk -q IMG", false,
         "holds partition 1 (MBR) that ends at sector 131072"},
        {"raid1", "0,1", "mke2fs -q -F -t ext4 -b 1024 IMG 65408", false, ""},
        {"raid0", "0,1,2", "mke2fs -q -F -t ext4 -b 1024 IMG 65408", false, ""},
        {"raid1", "0,1", "mke2fs -q -F -t ext4 -b 1024 IMG", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.level) + ": " + c.layout);
        const LabMachine m(3, kDiskSize);
        ASSERT_TRUE(m.Ok());
        const std::string image = m.Images()[0];
        std::string command = c.layout;
        for (auto at = command.find("IMG"); at != std::string::npos; at = command.find("IMG")) {
            command.replace(at, 3, image);
        }
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0);
        const std::string before = ReadFile(image);

        std::vector<std::string> args{"create", "kept",        "--level", c.level, "--disks",
                                      c.disks,  "--from-disk", "0",       "--yes"};
        if (c.truncate) {
            args.push_back("--truncate");
        }
        const ProcessResult r = m.Tool(args);
        if (*c.refusal != 0) {
            EXPECT_EQ(r.exitCode, 1) << r.out;
            EXPECT_TRUE(Contains(r.err, c.refusal)) << r.err;
            EXPECT_TRUE(Contains(r.err, "--truncate")) << r.err;
            EXPECT_EQ(ReadFile(image), before) << "the disk was written";
            EXPECT_TRUE(m.Json({"arrays", "--json"})["arrays"].empty());
            continue;
        }
        ASSERT_EQ(r.exitCode, 0) << r.err;
        if (c.truncate) {
            continue;
        }
        const std::string copy = m.Scratch("volume.img");
        std::ofstream(copy, std::ios::binary) << m.ReadArray(0);
        EXPECT_EQ(std::system(("e2fsck -fn " + copy + " >/dev/null 2>&1").c_str()), 0)
            << "e2fsck found faults on the new array";
    }
    const LabMachine m(2, kDiskSize);
    const ProcessResult usage =
        m.Tool({"create", "x", "--level", "raid1", "--disks", "0,1", "--truncate", "--yes"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_TRUE(Contains(usage.err, "--truncate goes with --from-disk")) << usage.err;
}

} // namespace
} // namespace tkraid::testing
