// tkraid-lab on arrays and driver commands: a mirror made dirty, a volume
// written and read back, and an injected command failure.
#include "emulator/emulator_support.h"
#include "lab_fixture.h"

#include <fstream>
#include <random>

namespace tklab {
namespace {

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Noise(size_t bytes, unsigned seed) {
    std::string text(bytes, '\0');
    std::mt19937 random(seed);
    for (char &c : text)
        c = static_cast<char>(random());
    return text;
}

TEST_F(LabTest, DirtyMakesAMirrorNeedResynchronising) {
    ASSERT_TRUE(tktest::Create(Port(), tktest::MakeDef(1, {0, 1}, 1024)));
    ASSERT_EQ(tktest::Arrays(Port())[0].State, 1);
    auto run = Lab({"dirty", "0"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(tktest::Arrays(Port())[0].State, 2);
    EXPECT_NE(Lab({"show"}).out.find("state 2"), std::string::npos);
}

TEST_F(LabTest, WriteArrayThenReadArrayGivesTheDataBack) {
    tktest::Def def = tktest::MakeDef(4, {0, 1, 2}, 1024, 3, 0, 4);
    ASSERT_TRUE(tktest::Create(Port(), def));
    const std::string data = Noise(2048 * 512, 5), in = Scratch("in"), out = Scratch("out");
    WriteFile(in, data);
    auto wrote = Lab({"write-array", "0", in});
    ASSERT_EQ(wrote.exitCode, 0) << wrote.err;
    ASSERT_EQ(Lab({"read-array", "0", out}).exitCode, 0);
    EXPECT_TRUE(tkraid_test::read_file(out) == data);

    // Written as a volume: with one member gone the parity still gives it.
    ASSERT_EQ(Lab({"unplug", "1"}).exitCode, 0);
    auto read = Lab({"read-array", "0", out});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_TRUE(tkraid_test::read_file(out) == data);

    // A short file fills the start of the volume; the rest stays as it was.
    const std::string head = Noise(1000, 6);
    WriteFile(in, head);
    ASSERT_EQ(Lab({"write-array", "0", in}).exitCode, 0);
    ASSERT_EQ(Lab({"read-array", "0", out}).exitCode, 0);
    const std::string back = tkraid_test::read_file(out);
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back.substr(0, 1000) == head);
    EXPECT_TRUE(back.substr(1000, 24) == std::string(24, '\0')); // the sector's padding
    EXPECT_TRUE(back.substr(1024) == data.substr(1024));
}

TEST_F(LabTest, FaultFailsTheNthCommandOnce) {
    auto armed = Lab({"fault", "GetControllerStatus", "--after", "1"});
    ASSERT_EQ(armed.exitCode, 0) << armed.err;
    tktest::Buffer status;
    EXPECT_TRUE(tktest::Send(Port(), 0x1B0562, status));
    EXPECT_FALSE(tktest::Send(Port(), 0x1B0562, status));
    EXPECT_TRUE(tktest::Send(Port(), 0x1B0562, status));

    // By its code and with the command prefix too.
    ASSERT_EQ(Lab({"fault", "0x1B0550", "--after", "0"}).exitCode, 0);
    EXPECT_TRUE(tktest::Disks(Port()).empty());
    EXPECT_EQ(tktest::Disks(Port()).size(), 4u);
    ASSERT_EQ(Lab({"fault", "TkbApGetDiskArrayStatus", "--after", "0"}).exitCode, 0);
    EXPECT_TRUE(tktest::Arrays(Port()).empty());
    EXPECT_EQ(tktest::Arrays(Port()).size(), 4u);
}

} // namespace
} // namespace tklab
