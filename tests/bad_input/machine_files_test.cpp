// Bad machines and bad window titles: machine files with missing fields,
// wrong types, paths that leave the machine directory and two disks on one
// image file, images whose size is not a whole number of sectors, and
// progress-window titles with path characters or of 300 and 2000 characters.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TKRaidAPI.h"
#include "TKRaidProgressWindow.h"
#include "machine.h"
#include "port.h"
#include "support/reliability_machine.h"
#include "support/requests.h"
#include "support/tool_process.h"

namespace tkraid::testing {
namespace {

namespace fs = std::filesystem;

struct BadMachine {
    const char *name;
    const char *toml;
    const char *mentions; // in the error line
};

const BadMachine kBadMachines[] = {
    {"missing image", "[[controller]]\nport = 0\n[[controller.disk]]\nchannel = 1\n", "image"},
    {"missing port", "[[controller]]\nstatus = 0\n", "port"},
    {"port as text", "[[controller]]\nport = \"zero\"\n", "port"},
    {"channel as text",
     "[[controller]]\nport = 0\n[[controller.disk]]\nimage = \"disks/d0.img\"\nchannel = \"a\"\n",
     "channel"},
    {"present as number",
     "[[controller]]\nport = 0\n[[controller.disk]]\nimage = \"disks/d0.img\"\npresent = 1\n",
     "present"},
    {"port 32", "[[controller]]\nport = 32\n", "port"},
    {"image above the machine",
     "[[controller]]\nport = 0\n[[controller.disk]]\nimage = \"../outside.img\"\n", "image"},
    {"image inside then above",
     "[[controller]]\nport = 0\n[[controller.disk]]\nimage = \"disks/../../outside.img\"\n",
     "image"},
    {"absolute image", "[[controller]]\nport = 0\n[[controller.disk]]\nimage = \"/etc/passwd\"\n",
     "image"},
    {"image through a link out",
     "[[controller]]\nport = 0\n[[controller.disk]]\nimage = \"disks/link.img\"\n", "image"},
    {"image that does not exist",
     "[[controller]]\nport = 0\n[[controller.disk]]\nimage = \"disks/none.img\"\n", "none.img"},
    {"not TOML", "[[controller]\nport = = 0\n", "machine.toml"},
    {"one image by two names",
     "[[controller]]\nport = 0\n[[controller.disk]]\nimage = \"disks/d0.img\"\n"
     "[[controller.disk]]\nimage = \"disks/./d0.img\"\n",
     "the same file"},
    {"one image hard-linked",
     "[[controller]]\nport = 0\n[[controller.disk]]\nimage = \"disks/hard.img\"\n"
     "[[controller]]\nport = 1\n[[controller.disk]]\nimage = \"disks/d0.img\"\n",
     "the same file"},
};

class MachineFiles : public ::testing::TestWithParam<BadMachine> {};

TEST_P(MachineFiles, GiveOneClearErrorAndNoController) {
    MachineFixture m(2, 2048);
    fs::path const outside = fs::path(m.Dir()).parent_path() / "outside.img";
    fs::path const target = fs::path(m.Dir() + "-target.img");
    std::ofstream(target) << std::string(2048 * 512, 'x');
    fs::create_symlink(target, m.Dir() + "/disks/link.img");
    fs::create_hard_link(m.ImagePath(0), m.Dir() + "/disks/hard.img");
    std::ofstream(m.Dir() + "/machine.toml") << GetParam().toml;
    m.Activate();

    std::string error;
    EXPECT_EQ(nullptr, tkemu::OpenPort(m.Dir(), 0, &error));
    EXPECT_NE(std::string::npos, error.find(GetParam().mentions)) << error;
    EXPECT_EQ(std::string::npos, error.find('\n')) << "one line: " << error;

    ControllerHandle handles[4] = {};
    int count = 4;
    EXPECT_EQ(0, GetAllRaidDeviceHandle(handles, &count, 0));
    EXPECT_EQ(0, count);

    const auto shown = tkraid::testing::RunProcess(tkraid::testing::TkraidLabBinary(),
                                                   {"--machine", m.Dir(), "show"});
    EXPECT_EQ(1, shown.exitCode);
    EXPECT_NE(std::string::npos, shown.err.find(GetParam().mentions)) << shown.err;

    EXPECT_EQ(std::string(2048 * 512, 'x'), tkraid::testing::ReadFile(target.string()));
    EXPECT_FALSE(fs::exists(outside));
    fs::remove(target);
}

INSTANTIATE_TEST_SUITE_P(Bad, MachineFiles, ::testing::ValuesIn(kBadMachines),
                         [](const auto &param) {
                             std::string name = param.param.name;
                             for (char &c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// Machine files are ASCII: a character outside it is refused by line,
// wherever it stands (the TOML library would reach an unreachable branch on
// some of them).
TEST(MachineText, NonAsciiIsRefusedByLine) {
    for (std::string const text :
         {"[[coller]]\nport = 0\n[[controller.disk]]\nchannel \xC3\x96jjjj 0\n",
          "[[controller]]\nport = 0\n[[controller.disk]]\nmodel = \"\xC3\xA9\"\n",
          "[[controller]]\nport = 0\n\n# \xFF\n",
          "[[controller]]\nport = 0\n[[controller.disk]]\nmodel = \"\\u00e9\"\n"
          "image = \"d.img\"\n"}) {
        tkemu::Machine machine;
        std::string error;
        EXPECT_FALSE(tkemu::ParseMachine("/tmp", "machine.toml", text, &machine, &error));
        EXPECT_NE(std::string::npos, error.find("machine.toml:4: ")) << error;
    }
}

std::string Repeat(const std::string &part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += part;
    }
    return out;
}

// The TOML library recurses once per level: nesting past the limit, alone or
// added up from a table header and the keys below it, and absurdly long
// lines are refused with one line naming the place, before parsing.
TEST(MachineText, OverDeepNestingAndLongLinesAreRefusedBeforeParsing) {
    std::string const head = "[[controller]]\nport = 0\n";
    struct Case {
        const char *what;
        std::string text;
        const char *mentions;
        const char *place = "machine.toml:3: ";
    };
    const Case refused[] = {
        {"dotted key", head + "a" + Repeat(".a", 19999) + " = 1\n", "deep"},
        {"table header", head + "[" + Repeat("t.", 20000) + "t]\n", "deep"},
        {"arrays", head + "x = " + Repeat("[", 5000) + Repeat("]", 5000) + "\n", "deep"},
        {"inline tables", head + "x = " + Repeat("{a=", 3000) + "1" + Repeat("}", 3000) + "\n",
         "deep"},
        {"header and key together",
         head + "[a" + Repeat(".a", 19) + "]\nb" + Repeat(".b", 19) + " = 1\n", "deep",
         "machine.toml:4: "},
        {"long line", head + "# " + std::string(40000, 'x') + "\n", "longer than"},
    };
    for (const Case &c : refused) {
        tkemu::Machine machine;
        std::string error;
        EXPECT_FALSE(tkemu::ParseMachine("/tmp", "machine.toml", c.text, &machine, &error))
            << c.what;
        EXPECT_EQ(0u, error.find(c.place)) << c.what << ": " << error;
        EXPECT_NE(std::string::npos, error.find(c.mentions)) << c.what << ": " << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << c.what;
    }
    // At the limit (32 levels, counting the controller table), numbers, and
    // dots and brackets inside strings and comments reach the parser.
    std::string const accepted[] = {
        head + "a" + Repeat(".a", 30) + " = 1\n",
        head + "[a" + Repeat(".a", 15) + "]\nb" + Repeat(".b", 14) + " = [1.5, 2.5, 3.5]\n",
        "windows_directory = \"" + Repeat(".", 200) + "\"\n# " + Repeat(".[{", 100) + "\n" + head,
    };
    for (const std::string &text : accepted) {
        tkemu::Machine machine;
        std::string error;
        EXPECT_TRUE(tkemu::ParseMachine("/tmp", "machine.toml", text, &machine, &error)) << error;
    }
}

// An image 100 bytes longer than a whole number of sectors is refused with
// an error that names it; nothing is written to it.
TEST(Images, NotAWholeNumberOfSectorsIsRefusedByName) {
    MachineFixture m(2, 4096);
    std::ofstream(m.ImagePath(1), std::ios::binary | std::ios::app) << std::string(100, 'Z');
    std::string const before = tkraid::testing::ReadFile(m.ImagePath(1));
    m.Activate();
    std::string error;
    EXPECT_EQ(nullptr, tkemu::OpenPort(m.Dir(), 0, &error));
    EXPECT_NE(std::string::npos, error.find("d1.img")) << error;
    EXPECT_NE(std::string::npos, error.find("512")) << error;
    ControllerHandle handle = nullptr;
    int count = 1;
    EXPECT_EQ(0, GetAllRaidDeviceHandle(&handle, &count, 0));
    const auto shown = tkraid::testing::RunProcess(tkraid::testing::TkraidLabBinary(),
                                                   {"--machine", m.Dir(), "show"});
    EXPECT_EQ(1, shown.exitCode);
    EXPECT_NE(std::string::npos, shown.err.find("d1.img")) << shown.err;
    EXPECT_EQ(before, tkraid::testing::ReadFile(m.ImagePath(1)));
}

// Titles are names, never paths: a run posts to a window of any title, no
// file appears anywhere, and a title too long for a window is only not found.
TEST(WindowTitles, WithPathCharactersOrOverlongStillWork) {
    MachineFixture m(2, 4096);
    m.Activate();
    ControllerHandle handle = nullptr;
    int count = 1;
    ASSERT_EQ(1, GetAllRaidDeviceHandle(&handle, &count, 0));
    RaidRequest r = MakeRequest("TITLE", TKRAID_TYPE_RAID1, {0, 1}, 5);
    DiskArrayInfo a{};
    ASSERT_GE(CreateNewRaid(handle, &r, &a), 0);

    const auto cwdBefore = std::distance(fs::directory_iterator("."), fs::directory_iterator());
    const std::vector<std::string> titles = {
        "../../../tmp/tkraid-title-" + std::to_string(getpid()) + "/x",
        "C:\\Windows\\..\\*?<>|\"' \t%s%n",
        std::string(300, 'T'),
    };
    for (const std::string &title : titles) {
        TKRaidProgressWindow window{};
        ASSERT_EQ(0, TKRaidOpenProgressWindow(&window, title.c_str())) << title;
        EXPECT_EQ(a.ArrayId, ResynchronizeRaid(handle, &a, 0, 1, title.c_str(), 0)) << title;
        TKRaidProgressMessage message{};
        int got = 0;
        while (TKRaidReadProgressMessage(&window, &message, 0) == 1) {
            EXPECT_EQ(WM_RAID_PROGRESS, message.message);
            EXPECT_EQ(TKRAID_TASK_RESYNC, message.lParam & 0xFFFF);
            ++got;
        }
        EXPECT_GT(got, 0) << title;
        TKRaidCloseProgressWindow(&window);
    }
    std::string const overlong(2000, 'L');
    EXPECT_EQ(a.ArrayId, ResynchronizeRaid(handle, &a, 0, 1, overlong.c_str(), 0));
    CloseRaidHandle(&handle, 1);
    EXPECT_FALSE(fs::exists("/tmp/tkraid-title-" + std::to_string(getpid())));
    EXPECT_EQ(cwdBefore, std::distance(fs::directory_iterator("."), fs::directory_iterator()));
}

} // namespace
} // namespace tkraid::testing
