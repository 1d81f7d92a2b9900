// What the listings show of what disks hold: a failed disk as failed, and
// names of any bytes decoded for JSON and escaped for the terminal.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "TKRaidAPI.h"
#include "machine.h"

namespace tkraid_test {
namespace {

// Runs the built tkraid against a simulated machine and checks its exit codes, its plain tables
// and its parsed JSON. One test breaks a disk with the lab tool before listing it. The other
// defines an array through the library inside this process, then has the tool, a process of its
// own, list it. Text is searched for literal byte sequences, so an escape character is found
// wherever it stands in the output.
bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class ToolDiskText : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so a build without the two
        // programs reports skipped tests instead of failures.
        if (!std::filesystem::exists(tkraid_binary()) ||
            !std::filesystem::exists(tkraid_lab_binary()))
            GTEST_SKIP() << "tkraid or tkraid-lab not built";
    }
};

TEST_F(ToolDiskText, AFailedDiskIsShownFailedAndRefused) {
    LabMachine m(3, "16M");
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.lab({"fail", "2"}).exitCode, 0);
    const auto disks = m.json({"disks", "--json"})["disks"];
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[2]["status"], "Failed");
    EXPECT_EQ(disks[2]["failed"], true);
    EXPECT_EQ(disks[2]["status_bits"], 1);
    EXPECT_EQ(disks[2]["available"], false);
    EXPECT_EQ(disks[2]["system"], false);
    EXPECT_EQ(disks[0]["failed"], false);
    EXPECT_EQ(disks[0]["available"], true);
    const ProcessResult table = m.tool({"disks"});
    EXPECT_TRUE(contains(table.out, "Failed")) << table.out;

    // Pairs the healthy disk 0 with the failed disk 2, so one bad member has to be enough to
    // refuse the whole request.
    const ProcessResult create =
        m.tool({"create", "x", "--level", "raid1", "--disks", "0,2", "--yes"});
    EXPECT_EQ(create.exitCode, 1);
    EXPECT_TRUE(contains(create.err, "disk 2 has failed")) << create.err;
    // The refusal must come before anything is written: no array may be left behind.
    EXPECT_TRUE(m.json({"arrays", "--json"})["arrays"].empty());
}

// An array whose name holds a Windows-1252 letter and terminal escape
// sequences, defined through the library as a foreign tool could.
void define_hostile_array(const std::string &machine, const std::string &name) {
    // The environment belongs to the whole process, so the variable is set before the handles are
    // requested and removed again after they are closed.
    setenv("TKRAID_MACHINE", machine.c_str(), 1);
    std::array<ControllerHandle, 32> handles{};
    int count = 0;
    ASSERT_TRUE(GetAllRaidDeviceHandle(handles.data(), &count, 1));
    ASSERT_GE(count, 1);
    // Zeroed first, so the bytes after the copied name stay zero. The name has to fit the field,
    // as its full size is copied.
    RaidRequest request{};
    std::memcpy(request.Name, name.data(), name.size());
    request.RaidType = TKRAID_TYPE_RAID0;
    request.BlockSizeCode = 6;
    request.DiskIds[0] = 0;
    request.DiskIds[1] = 1;
    request.DiskCount = 2;
    DiskArrayInfo array{};
    EXPECT_GE(CreateNewRaid(handles[0], &request, &array), 0);
    CloseRaidHandle(handles.data(), count);
    unsetenv("TKRAID_MACHINE");
}

TEST_F(ToolDiskText, NamesOfAnyBytesReachNoTerminalAndKeepJsonValid) {
    LabMachine m(2, "16M");
    ASSERT_TRUE(m.ok());
    // Twelve bytes: C4, then a sequence that sets a terminal's title, ended by 07, then one that
    // turns its text red.
    const std::string name = "\xC4\x1B]0;x\x07\x1B[31m";
    define_hostile_array(m.dir(), name);

    for (const char *listing : {"arrays", "disks"}) {
        const ProcessResult table = m.tool({listing});
        EXPECT_EQ(table.exitCode, 0) << listing << table.err;
        EXPECT_FALSE(contains(table.out, "\x1B")) << listing << ": " << table.out;
        EXPECT_FALSE(contains(table.out, "\x07")) << listing;
        // C4 is an A with diaeresis in Windows-1252 and becomes C3 84 in UTF-8, while 1B turns
        // into the four visible characters \x1b.
        EXPECT_TRUE(contains(table.out, "\xC3\x84\\x1b]0;x\\x07\\x1b[31m")) << table.out;
    }
    const auto arrays = m.json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    // The parsed JSON holds the real control characters, unlike the table. The hex field keeps the
    // stored bytes, where the letter is still the single C4.
    EXPECT_EQ(arrays[0]["name"], "\xC3\x84\x1B]0;x\x07\x1B[31m");
    EXPECT_EQ(arrays[0]["name_hex"], "c4 1b 5d 30 3b 78 07 1b 5b 33 31 6d");
    const auto disks = m.json({"disks", "--json"})["disks"];
    EXPECT_EQ(disks[0]["array_hex"], "c4 1b 5d 30 3b 78 07 1b 5b 33 31 6d");

    // Messages quote the name as the tables show it, and it can be typed so.
    const ProcessResult refused = m.tool({"remove", "\xC3\x84\\x1b]0;x\\x07\\x1b[31m", "--yes"});
    EXPECT_FALSE(contains(refused.err, "\x1B")) << refused.err;
    EXPECT_FALSE(contains(refused.err, "there is no array")) << refused.err;
}

} // namespace
} // namespace tkraid_test
