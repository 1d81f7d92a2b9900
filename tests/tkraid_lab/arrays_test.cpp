// tkraid-lab on arrays and driver commands: a mirror made dirty, a volume
// written and read back, and an injected command failure.
#include "emulator/emulator_support.h"
#include "lab_fixture.h"

#include <fstream>

namespace tkraid::testing {
namespace {

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Array 0, a new RAID 5 array of `length` sectors per member: its parity
// initialised as the library does after creating it.
class LabArrayTest : public LabTest {
protected:
    bool InitialiseParity(uint32_t length) {
        return tkraid::testing::Block(Port(), 0x1B0569, 0, 0, 0, 0, 0, length, 2) &&
               tkraid::testing::SetState(Port(), 0, 8);
    }
};

TEST_F(LabTest, DirtyMakesAMirrorNeedResynchronising) {
    ASSERT_TRUE(tkraid::testing::Create(Port(), tkraid::testing::MakeDef(1, {0, 1}, 1024)));
    ASSERT_EQ(tkraid::testing::Arrays(Port())[0].State, 1);
    auto run = Lab({"dirty", "0"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(tkraid::testing::Arrays(Port())[0].State, 2);
    EXPECT_NE(Lab({"show"}).out.find("state 2"), std::string::npos);
}

TEST_F(LabArrayTest, WriteArrayThenReadArrayGivesTheDataBack) {
    tkraid::testing::Def def = tkraid::testing::MakeDef(4, {0, 1, 2}, 1024, 3, 0, 4);
    ASSERT_TRUE(tkraid::testing::Create(Port(), def));
    // Parity not yet initialised cannot stand in for a missing member.
    ASSERT_TRUE(InitialiseParity(1024));
    const std::string data = Pattern(2048 * 512, 5), in = Scratch("in"), out = Scratch("out");
    WriteFile(in, data);
    auto wrote = Lab({"write-array", "0", in});
    ASSERT_EQ(wrote.exitCode, 0) << wrote.err;
    ASSERT_EQ(Lab({"read-array", "0", out}).exitCode, 0);
    EXPECT_TRUE(tkraid::testing::ReadFile(out) == data);

    // Written as a volume: with one member gone the parity still gives it.
    ASSERT_EQ(Lab({"unplug", "1"}).exitCode, 0);
    auto read = Lab({"read-array", "0", out});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_TRUE(tkraid::testing::ReadFile(out) == data);

    // A short file fills the start of the volume; the rest stays as it was.
    const std::string head = Pattern(1000, 6);
    WriteFile(in, head);
    ASSERT_EQ(Lab({"write-array", "0", in}).exitCode, 0);
    ASSERT_EQ(Lab({"read-array", "0", out}).exitCode, 0);
    const std::string back = tkraid::testing::ReadFile(out);
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back.substr(0, 1000) == head);
    EXPECT_TRUE(back.substr(1000, 24) == std::string(24, '\0')); // the sector's padding
    EXPECT_TRUE(back.substr(1024) == data.substr(1024));
}

// A member plugged back after the volume was written without it holds the
// old data; the volume read back is the new data, whichever slot it was.
TEST_F(LabArrayTest, ReadArrayPassesOverAMemberPluggedBackStale) {
    struct Case {
        uint8_t type;
        std::vector<int> disks;
        int unplugged;
    };
    const Case cases[] = {
        {1, {0, 1}, 0},    {1, {0, 1}, 1},    {2, {0, 1, 2, 3}, 0}, {2, {0, 1, 2, 3}, 2},
        {4, {0, 1, 2}, 0}, {4, {0, 1, 2}, 1}, {4, {0, 1, 2}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " unplugged " +
                     std::to_string(c.unplugged));
        tkraid::testing::Def def =
            tkraid::testing::MakeDef(c.type, c.disks, 1024, 3, 0, c.type == 1 ? 0 : 3);
        ASSERT_TRUE(tkraid::testing::Create(Port(), def));
        if (c.type == 4) {
            ASSERT_TRUE(InitialiseParity(1024));
        }
        const std::string in = Scratch("in"), out = Scratch("out");
        const uint64_t size = tkraid::testing::Arrays(Port())[0].SizeSectors * 512ull;
        WriteFile(in, Pattern(size, 1));
        ASSERT_EQ(Lab({"write-array", "0", in}).exitCode, 0);
        ASSERT_EQ(Lab({"unplug", std::to_string(c.unplugged)}).exitCode, 0);
        const std::string next = Pattern(size, 2);
        WriteFile(in, next);
        ASSERT_EQ(Lab({"write-array", "0", in}).exitCode, 0);
        ASSERT_EQ(Lab({"plug", std::to_string(c.unplugged)}).exitCode, 0);
        ASSERT_EQ(tkraid::testing::Arrays(Port())[0].State, 3);
        auto read = Lab({"read-array", "0", out});
        ASSERT_EQ(read.exitCode, 0) << read.err;
        EXPECT_TRUE(tkraid::testing::ReadFile(out) == next);
        tkraid::testing::Buffer remove;
        remove.Payload()[0] = 0;
        ASSERT_TRUE(tkraid::testing::Send(Port(), 0x1B0558, remove));
    }
}

TEST_F(LabTest, FaultFailsTheNthCommandOnce) {
    auto armed = Lab({"fault", "GetControllerStatus", "--after", "1"});
    ASSERT_EQ(armed.exitCode, 0) << armed.err;
    tkraid::testing::Buffer status;
    EXPECT_TRUE(tkraid::testing::Send(Port(), 0x1B0562, status));
    EXPECT_FALSE(tkraid::testing::Send(Port(), 0x1B0562, status));
    EXPECT_TRUE(tkraid::testing::Send(Port(), 0x1B0562, status));

    // By its code and with the command prefix too.
    ASSERT_EQ(Lab({"fault", "0x1B0550", "--after", "0"}).exitCode, 0);
    EXPECT_TRUE(tkraid::testing::Disks(Port()).empty());
    EXPECT_EQ(tkraid::testing::Disks(Port()).size(), 4u);
    ASSERT_EQ(Lab({"fault", "TkbApGetDiskArrayStatus", "--after", "0"}).exitCode, 0);
    EXPECT_TRUE(tkraid::testing::Arrays(Port()).empty());
    EXPECT_EQ(tkraid::testing::Arrays(Port()).size(), 4u);
}

} // namespace
} // namespace tkraid::testing
