// Bad machines and bad window titles: machine files with missing fields,
// wrong types and paths that leave the machine directory, images whose size
// is not a whole number of sectors, and progress-window titles with path
// characters or of 300 and 2000 characters.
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
#include "support/tool_process.h"

namespace tkreliability {
namespace {

namespace fs = std::filesystem;

// One row of the table below: the name becomes the test's name, toml replaces the whole machine
// file, and mentions must turn up both in the library's error string and in the tool's standard
// error output.
struct BadMachine {
    const char *name;
    const char *toml;
    const char *mentions; // in the error line
};

// The rows cover fields left out, values of the wrong type, a port one above the highest (ports
// run from 0 to 31), image paths that leave the directory, an image that is not there, and text
// that does not parse. "disks/../../outside.img" starts inside the machine, so looking only at how
// the path begins would let it through. The link row has a harmless-looking path and leaves the
// machine only once the link is followed.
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
};

class MachineFiles : public ::testing::TestWithParam<BadMachine> {};

// Three ways in must agree on each row: opening the port directly, enumerating controllers, and
// running the tool as a separate process. The checks are EXPECTs, so a failed one does not skip
// the removal of the target at the end.
TEST_P(MachineFiles, GiveOneClearErrorAndNoController) {
    ScratchMachine m(2, 2048);
    // Both "../outside.img" and "disks/../../outside.img" lead here from the machine directory.
    // The file is never created by the test, so finding it afterwards would mean that a refused
    // open had made it.
    fs::path const outside = fs::path(m.Dir()).parent_path() / "outside.img";
    // A sibling of the machine directory, not a file within it, so the link really points out. The
    // test therefore removes it itself.
    fs::path const target = fs::path(m.Dir() + "-target.img");
    // 2048 * 512 = 1048576 bytes is a whole number of sectors, so the link row cannot be refused
    // for the size of its target. The temporary stream closes at the end of the statement, which
    // puts the content on disk before anything opens it.
    std::ofstream(target) << std::string(2048 * 512, 'x');
    fs::create_symlink(target, m.Dir() + "/disks/link.img");
    // Opening the stream truncates, so nothing of an earlier machine file is left to supply a
    // field that the row leaves out.
    std::ofstream(m.Dir() + "/machine.toml") << GetParam().toml;
    // OpenPort and the tool are given the directory, but GetAllRaidDeviceHandle has no such
    // argument, so the machine must be activated before that call.
    m.Activate();

    std::string error;
    EXPECT_EQ(nullptr, tkemu::OpenPort(m.Dir(), 0, &error));
    EXPECT_NE(std::string::npos, error.find(GetParam().mentions)) << error;
    EXPECT_EQ(std::string::npos, error.find('\n')) << "one line: " << error;

    ControllerHandle handles[4] = {};
    // Preset to a value other than 0, so the check below shows that the call stored its result.
    int count = 4;
    EXPECT_EQ(0, GetAllRaidDeviceHandle(handles, &count, 0));
    EXPECT_EQ(0, count);

    auto const shown =
        tkraid_test::run_process(tkraid_test::tkraid_lab_binary(), {"--machine", m.Dir(), "show"});
    EXPECT_EQ(1, shown.exitCode);
    EXPECT_NE(std::string::npos, shown.err.find(GetParam().mentions)) << shown.err;

    // The whole content is compared, so a single byte written through the link before the refusal
    // would show.
    EXPECT_EQ(std::string(2048 * 512, 'x'), tkraid_test::read_file(target.string()));
    EXPECT_FALSE(fs::exists(outside));
    fs::remove(target);
}

// The generator turns a row's name into a test name. GoogleTest takes only letters, digits and
// underscores there, and names must be unique, so two rows may not differ in punctuation alone:
// "port 32" becomes "port_32".
INSTANTIATE_TEST_SUITE_P(Bad, MachineFiles, ::testing::ValuesIn(kBadMachines),
                         [](const auto &param) {
                             std::string name = param.param.name;
                             for (char &c : name) {
                                 // std::isalnum is undefined for negative values, which a plain
                                 // char can hold, hence the cast.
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

// An image 100 bytes longer than a whole number of sectors is refused with
// an error that names it; nothing is written to it.
TEST(Images, NotAWholeNumberOfSectorsIsRefusedByName) {
    ScratchMachine m(2, 4096);
    // Whatever multiple of 512 the image held, it now leaves a remainder of 100.
    std::ofstream(m.Image(1), std::ios::binary | std::ios::app) << std::string(100, 'Z');
    // Read after the append, so the comparison at the end covers the extra 100 bytes too.
    std::string const before = tkraid_test::read_file(m.Image(1));
    m.Activate();
    std::string error;
    EXPECT_EQ(nullptr, tkemu::OpenPort(m.Dir(), 0, &error));
    EXPECT_NE(std::string::npos, error.find("d1.img")) << error;
    EXPECT_NE(std::string::npos, error.find("512")) << error;
    ControllerHandle handle = nullptr;
    int count = 1;
    // The other image is untouched, yet no controller is found: one bad image refuses the whole
    // machine.
    EXPECT_EQ(0, GetAllRaidDeviceHandle(&handle, &count, 0));
    auto const shown =
        tkraid_test::run_process(tkraid_test::tkraid_lab_binary(), {"--machine", m.Dir(), "show"});
    EXPECT_EQ(1, shown.exitCode);
    EXPECT_NE(std::string::npos, shown.err.find("d1.img")) << shown.err;
    EXPECT_EQ(before, tkraid_test::read_file(m.Image(1)));
}

// Titles are names, never paths: a run posts to a window of any title, no
// file appears anywhere, and a title too long for a window is only not found.
TEST(WindowTitles, WithPathCharactersOrOverlongStillWork) {
    ScratchMachine m(2, 4096);
    m.Activate();
    ControllerHandle handle = nullptr;
    int count = 1;
    ASSERT_EQ(1, GetAllRaidDeviceHandle(&handle, &count, 0));
    RaidRequest r{};
    // Copies five characters and no terminator; the zero-initialised request supplies it.
    // DiskIds[0] likewise stays 0, so the array is made of disks 0 and 1.
    std::memcpy(r.Name, "TITLE", 5);
    r.RaidType = TKRAID_TYPE_RAID1;
    r.BlockSizeCode = 5;
    r.DiskIds[1] = 1;
    r.DiskCount = 2;
    DiskArrayInfo a{};
    ASSERT_GE(CreateNewRaid(handle, &r, &a), 0);

    // Counted after the array exists, so only files that appear during the titled runs can change
    // the number.
    auto const cwdBefore = std::distance(fs::directory_iterator("."), fs::directory_iterator());
    // The process id keeps concurrent runs and leftovers from disturbing the check in /tmp below.
    // The second title holds %s and %n, which would do damage if a title were ever used as a
    // format string.
    std::vector<std::string> const titles = {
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
        // The run has already returned here, so its messages must have been kept for the window
        // until they are read. The loop ends at the first read that does not answer 1.
        while (TKRaidReadProgressMessage(&window, &message, 0) == 1) {
            EXPECT_EQ(WM_RAID_PROGRESS, message.message);
            // The low 16 bits of lParam carry the kind of task.
            EXPECT_EQ(TKRAID_TASK_RESYNC, message.lParam & 0xFFFF);
            ++got;
        }
        EXPECT_GT(got, 0) << title;
        TKRaidCloseProgressWindow(&window);
    }
    // No window is opened for this title. The run must still answer the array's id, so a window
    // that is not found does not fail the work.
    std::string const overlong(2000, 'L');
    EXPECT_EQ(a.ArrayId, ResynchronizeRaid(handle, &a, 0, 1, overlong.c_str(), 0));
    CloseRaidHandle(&handle, 1);
    EXPECT_FALSE(fs::exists("/tmp/tkraid-title-" + std::to_string(getpid())));
    EXPECT_EQ(cwdBefore, std::distance(fs::directory_iterator("."), fs::directory_iterator()));
}

} // namespace
} // namespace tkreliability
