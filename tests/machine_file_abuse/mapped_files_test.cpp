// The machine's files shortened under a running process, and a file system
// with no room left: every command fails with a reason instead of the process
// being killed by SIGBUS.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "TKRaidAPI.h"
#include "emulator/emulator_support.h"
#include "live_volume.h"
#include "support/reliability_machine.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace tkraid::testing {
namespace {

namespace fs = std::filesystem;

bool ListDisks(ControllerHandle handle, PhysicalDiskInfo *disks) {
    uint8_t count = 14;
    return GetAllPhysicalDiskInfo(handle, disks, &count) != 0;
}

TEST(MappedFiles, ShortenedUnderARunningProcessFailTheCommandNotTheProcess) {
    MachineFixture m(3, 4096);
    m.Activate();
    ControllerHandle handle = nullptr;
    int count = 1;
    ASSERT_EQ(1, GetAllRaidDeviceHandle(&handle, &count, 0));
    PhysicalDiskInfo disks[14] = {};
    ASSERT_TRUE(ListDisks(handle, disks));

    // The page mapped for disk 1's last sector now lies past the file's end.
    fs::resize_file(m.ImagePath(1), 2048 * 512);
    EXPECT_FALSE(ListDisks(handle, disks));
    // Opened again, the image is a smaller disk.
    ASSERT_TRUE(ListDisks(handle, disks));
    EXPECT_EQ(2048u, disks[1].CapacitySectors);

    // The state file holding the lock: nothing works in this process any more.
    fs::resize_file(m.Dir() + "/.tkemu-state", 0);
    EXPECT_FALSE(ListDisks(handle, disks));
    EXPECT_FALSE(ListDisks(handle, disks));
    CloseRaidHandle(&handle, 1);
}

// A live write to a mirror one of whose images was shortened under the
// process: the member's record, and with it the mark of what the write
// leaves stale, can no longer be stored, so the write fails.
TEST(MappedFiles, ALiveWriteWhoseMarksCannotBeStoredFails) {
    MachineFixture m(2, 4096);
    {
        auto port = m.Open();
        ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 2000)));
    }
    tkemu::LiveVolumes live(m.Dir(), 0);
    std::string error;
    ASSERT_TRUE(live.Open(&error)) << error;
    std::vector<tkemu::VolumeEntry> volumes;
    ASSERT_TRUE(live.List(&volumes));
    ASSERT_FALSE(volumes.empty());
    const std::vector<uint8_t> data(512, 0x5A);
    ASSERT_EQ(live.Write(volumes[0].id, 0, 1, data.data()), tkemu::VolumeResult::kDone);

    fs::resize_file(m.ImagePath(1), 2048 * 512);
    EXPECT_EQ(live.Write(volumes[0].id, 0, 1, data.data()), tkemu::VolumeResult::kFailed);
}

// A small tmpfs of its own for the machine, removed with it.
class SmallFileSystem {
public:
    SmallFileSystem() {
        mounted_ = mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            umount2(dir_.Path().c_str(), MNT_DETACH);
        }
    }
    bool Mounted() const { return mounted_; }
    const std::string &Dir() const { return dir_.Path(); }
    // Fills what is left of it.
    void Fill() const {
        std::ofstream filler(dir_.Inside("filler"), std::ios::binary);
        std::string const block(4096, 'F');
        while (filler.write(block.data(), block.size())) {
        }
    }
    void Free() const { fs::remove(dir_.Inside("filler")); }

private:
    TempDir dir_{"full"};
    bool mounted_ = false;
};

// Tests whose machine lies on a small tmpfs of its own (mounting needs root).
class OnASmallFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        }
        if (!small.Mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
    }
    // A machine of `disks` disks of `sectors` sectors made on it.
    std::unique_ptr<MachineFixture> Machine(int disks, std::uint64_t sectors) const {
        std::string const tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        setenv("TMPDIR", small.Dir().c_str(), 1);
        auto machine = std::make_unique<MachineFixture>(disks, sectors);
        tmpdir.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", tmpdir.c_str(), 1);
        return machine;
    }
    SmallFileSystem small;
};

tkraid::testing::ProcessResult Tkraid(const MachineFixture &m, std::vector<std::string> args) {
    args.insert(args.begin(), {"--machine", m.Dir()});
    return tkraid::testing::RunProcess(tkraid::testing::TkraidBinary(), args);
}

// Sparse images and a machine with no state file yet, on a full file
// system: listing fails for want of room for the state file, creating an
// array for want of room for the metadata sectors; with room again both work.
TEST_F(OnASmallFileSystem, AFullFileSystemFailsCommandsWithAReason) {
    const auto made = Machine(2, 4096);
    MachineFixture &m = *made;
    ASSERT_EQ(0u, m.Dir().rfind(small.Dir(), 0));

    small.Fill();
    auto listed = Tkraid(m, {"disks"});
    EXPECT_EQ(1, listed.exitCode) << listed.err;
    EXPECT_NE(std::string::npos, listed.err.find("No space left on device")) << listed.err;

    // The state file made while there is room, before any image is opened:
    // then no metadata page of the sparse images has room.
    small.Free();
    const auto armed = tkraid::testing::RunProcess(
        tkraid::testing::TkraidLabBinary(),
        {"--machine", m.Dir(), "fault", "GetRebootRequired", "--after", "100"});
    ASSERT_EQ(0, armed.exitCode) << armed.err;
    small.Fill();
    auto created = Tkraid(m, {"create", "m", "--level", "raid1", "--disks", "0,1", "--yes"});
    EXPECT_EQ(1, created.exitCode) << created.err;
    EXPECT_NE(std::string::npos, created.err.find("file system is full")) << created.err;

    small.Free();
    created = Tkraid(m, {"create", "m", "--level", "raid1", "--disks", "0,1", "--yes"});
    EXPECT_EQ(0, created.exitCode) << created.err;
    listed = Tkraid(m, {"arrays"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    EXPECT_NE(std::string::npos, listed.out.find(" m     Raid 1")) << listed.out;
}

// Work whose data finds the file system full stops with the reason, not
// only with how far it came; with room again it is continued to its end.
TEST_F(OnASmallFileSystem, WorkThatFindsTheFileSystemFullSaysSo) {
    const auto made = Machine(3, 1024);
    MachineFixture &m = *made;
    {
        auto port = m.Open();
        ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 900)));
    }
    m.Fill(0, 900, 7); // the source's data takes room now
    m.SetPresent(1, false);
    // Every image opened (and its metadata page given room) before the fill.
    ASSERT_EQ(0, Tkraid(m, {"arrays"}).exitCode);

    small.Fill();
    const auto stopped = Tkraid(m, {"rebuild", "0", "--disk", "2"});
    EXPECT_EQ(1, stopped.exitCode) << stopped.err;
    EXPECT_NE(std::string::npos, stopped.err.find("No space left on device")) << stopped.err;
    EXPECT_NE(std::string::npos, stopped.err.find("did not finish")) << stopped.err;

    small.Free();
    const auto resumed = Tkraid(m, {"rebuild", "0", "--resume"});
    EXPECT_EQ(0, resumed.exitCode) << resumed.err << resumed.out;
    EXPECT_EQ(m.Read(0, 0, 900), m.Read(2, 0, 900));
}

// A live write to a mirror that one member misses for want of room (its
// image is sparse there, its partner's is not) is stored on the partner, and
// the member that missed it is stale from then on: with the partner gone its
// old data is not served.
TEST_F(OnASmallFileSystem, ALiveWriteThatAMemberMissesLeavesItStale) {
    const auto made = Machine(2, 512);
    MachineFixture &m = *made;
    {
        auto port = m.Open();
        ASSERT_TRUE(Create(*port, MakeDef(1, {0, 1}, 400)));
    }
    m.Fill(0, 400, 1); // every data sector of disk 0 takes room now
    tkemu::LiveVolumes live(m.Dir(), 0);
    std::string error;
    ASSERT_TRUE(live.Open(&error)) << error;
    std::vector<tkemu::VolumeEntry> volumes;
    ASSERT_TRUE(live.List(&volumes));
    ASSERT_FALSE(volumes.empty());
    ASSERT_NE(volumes[0].id.uid, 0u);

    small.Fill();
    const std::vector<uint8_t> data(8 * 512, 0x5A);
    EXPECT_EQ(live.Write(volumes[0].id, 100, 8, data.data()), tkemu::VolumeResult::kDone);
    small.Free();
    m.SetPresent(0, false);
    std::vector<uint8_t> read(data.size());
    EXPECT_EQ(live.Read(volumes[0].id, 100, 8, read.data()), tkemu::VolumeResult::kFailed);
}

} // namespace
} // namespace tkraid::testing
