// tkraid-lab refuses bad arguments with one clear line and a meaningful exit
// code (2: the command line, 1: the operation), and changes nothing.
#include "emulator/emulator_support.h"
#include "lab_fixture.h"

#include <fstream>

namespace tkraid::testing {
namespace {

TEST_F(LabTest, RefusalsChangeNothing) {
    // Array 0 must exist before the first snapshot: the "not a mirror" and "larger than the array"
    // cases need an array that is found and then refused for another reason.
    ASSERT_TRUE(
        tkraid::testing::Create(Port(), tkraid::testing::MakeDef(0, {0, 1}, 1024, 3, 0, 4)));
    const std::string small = Scratch("small"), big = Scratch("big");
    std::ofstream(small) << "data";
    // This is 3 * 1024 sectors of 512 bytes, 1572864 bytes in all, which is more than the array
    // can take.
    std::ofstream(big) << std::string(3 * 1024 * 512, 'x');
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char *message; // part of the error line
    };
    // The exit codes separate two kinds of mistake. "unplug 9" is a usable number without a disk
    // behind it and gives 1, while "20" and "two" are turned down as arguments and give 2.
    const Case cases[] = {
        {{"unplug", "9"}, 1, "no disk 9"},
        {{"plug", "4"}, 1, "no disk 4"},
        {{"fail", "5"}, 1, "no disk 5"},
        {{"os-disk", "7"}, 1, "no disk 7"},
        {{"unplug", "20"}, 2, "20"},
        {{"unplug", "two"}, 2, "two"},
        {{"dirty", "0"}, 1, "not a mirror"},
        {{"dirty", "3"}, 1, "no array 3"},
        {{"write-array", "5", small}, 1, "no array 5"},
        {{"write-array", "0", Scratch("absent")}, 1, "absent"},
        {{"write-array", "0", big}, 1, "larger than the array"},
        {{"read-array", "4", Scratch("out")}, 1, "no array 4"},
        {{"fault", "FormatEverything", "--after", "1"}, 1, "unknown driver command"},
        {{"fault", "0x1B0551", "--after", "1"}, 1, "unknown driver command"},
        {{"fault", "GetControllerStatus"}, 2, "--after"},
        {{"registry", "set", "NoBackslash", "1"}, 1, "KEY\\VALUE_NAME"},
        {{"frobnicate"}, 2, "frobnicate"},
        {{"--controller", "3", "unplug", "0"}, 1, "no such controller"},
        {{"init", "--size", "12Q", Scratch("new")}, 2, "bad size"},
    };
    for (const Case &c : cases) {
        // The picture is taken anew for each case, so a change is blamed on the command that made
        // it and not on those after it.
        const Files before = Snapshot();
        auto run = Lab(c.args);
        std::string line;
        for (const auto &a : c.args) {
            line += a + " ";
        }
        EXPECT_EQ(run.exitCode, c.exitCode) << line << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << line << run.err;
        EXPECT_TRUE(Snapshot() == before) << line << "changed the machine";
    }
    // These paths are looked at directly: a refused read-array must not leave an empty output
    // file, nor a refused init a new directory.
    EXPECT_FALSE(std::filesystem::exists(Scratch("out")));
    EXPECT_FALSE(std::filesystem::exists(Scratch("new")));
}

TEST_F(LabTest, MissingMachineAndSecondInitAreRefused) {
    const Files before = Snapshot();
    // The fixture has already filled this directory, so the second init has to stop before it
    // writes over anything.
    auto again = Lab({"init", dir}, false);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already holds a machine"), std::string::npos) << again.err;
    EXPECT_TRUE(Snapshot() == before);

    // Lab() would name the fixture's machine, so the process is started directly with a directory
    // that was never made.
    auto missing = tkraid::testing::RunProcess(tkraid::testing::TkraidLabBinary(),
                                               {"--machine", Scratch("nowhere"), "show"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("machine.toml"), std::string::npos) << missing.err;
}

} // namespace
} // namespace tkraid::testing
