// tkraid run as a user runs it, against emulated machines: its listings,
// refusals, exit codes and the long work with its progress lines.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/lab_machine.h"

namespace tkraid::testing {
namespace {

// Held in 64 bits. A disk of 64 MiB has 64 * 1048576 / 512 = 131072 sectors.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Counts newline characters, so a last line that lacks one is not counted.
std::size_t CountLines(const std::string &text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

using ToolCommands = ToolsTest;

// Only the tool itself: no machine needed.
class ToolUsage : public ::testing::Test {
protected:
    // Asks for tkraid alone, so these tests still run where tkraid-lab is not built, unlike those
    // on ToolsTest.
    void SetUp() override {
        if (!std::filesystem::exists(TkraidBinary())) {
            GTEST_SKIP() << "tkraid not built";
        }
    }
};

TEST_F(ToolUsage, UsageErrorsExitTwo) {
    // No case names a machine, so the words alone must be enough to refuse. Among them are an
    // empty command line, an unknown level, a missing --level, a rebuild without its --disk, an
    // interval of zero, and resync --json without the --check that other tests give with it.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"create", "x", "--level", "raid7", "--disks", "0,1"},
        {"create", "x", "--disks", "0,1"},
        {"rebuild", "0"},
        {"disks", "--bogus"},
        {"watch", "--interval", "0"},
        {"resync", "--json"},
    };
    // The checks inside are EXPECT, so one failing command line does not hide the results of those
    // after it.
    for (const auto &args : cases) {
        const ProcessResult r = RunProcess(TkraidBinary(), args);
        EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    const ProcessResult help = RunProcess(TkraidBinary(), {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char *command : {"controllers", "disks", "arrays", "create", "rebuild", "resync",
                                "init", "remove", "watch", "--machine", "Exit codes"}) {
        EXPECT_TRUE(Contains(help.out, command)) << command;
    }
    const ProcessResult createHelp = RunProcess(TkraidBinary(), {"create", "--help"});
    EXPECT_EQ(createHelp.exitCode, 0);
    for (const char *option :
         {"--level", "--disks", "--block", "--from-disk", "--yes", "--resume"}) {
        EXPECT_TRUE(Contains(createHelp.out, option)) << option;
    }
}

TEST_F(ToolUsage, NoControllerIsAFailure) {
    // A fixed name that this test does not create: it holds only while nothing of that name stands
    // in the temporary folder.
    const std::string empty = std::filesystem::temp_directory_path() / "tkraid-no-machine-here";
    for (const char *command : {"disks", "arrays", "controllers", "watch"}) {
        const ProcessResult r = RunProcess(TkraidBinary(), {"--machine", empty, command});
        EXPECT_EQ(r.exitCode, 1) << command;
        EXPECT_TRUE(Contains(r.err, "no RAID controller found")) << command << ": " << r.err;
    }
}

TEST_F(ToolCommands, ListingsOfAFreshMachine) {
    LabMachine m(4, "64M");
    ASSERT_TRUE(m.Ok());
    const ProcessResult disks = m.Tool({"disks"});
    ASSERT_EQ(disks.exitCode, 0) << disks.err;
    EXPECT_FALSE(Contains(disks.out, "IssueRaidCommand")) << "library lines leak into the output";
    EXPECT_EQ(CountLines(disks.out), 5u) << disks.out; // header and four disks
    EXPECT_TRUE(Contains(disks.out, "64.0 MiB")) << disks.out;
    std::istringstream lines(disks.out);
    // Every row must fit a terminal 80 columns wide. size() counts bytes, so a character outside
    // ASCII would count as more than one.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
    }

    const auto json = m.Json({"disks", "--json"});
    EXPECT_EQ(json["schema"], 1);
    ASSERT_EQ(json["disks"].size(), 4u);
    // A fresh disk belongs to no array, so its free space equals its whole capacity: 131072
    // sectors in both fields.
    for (std::size_t i = 0; i < 4; ++i) {
        const auto &d = json["disks"][i];
        EXPECT_EQ(d["id"], i);
        EXPECT_EQ(d["capacity_sectors"], 64 * kMiB / 512);
        EXPECT_TRUE(d["array"].is_null());
        EXPECT_EQ(d["free_sectors"], 64 * kMiB / 512);
        EXPECT_TRUE(d["available"]);
        EXPECT_FALSE(d["system"]);
        EXPECT_FALSE(d["model"].get<std::string>().empty());
    }

    const ProcessResult arrays = m.Tool({"arrays"});
    EXPECT_EQ(arrays.exitCode, 0);
    EXPECT_EQ(arrays.out, "No arrays.\n");
    EXPECT_EQ(m.Json({"arrays", "--json"}),
              (nlohmann::json{{"schema", 1}, {"arrays", nlohmann::json::array()}}));

    // Without a --controller option the listing covers the whole machine, so a single entry also
    // shows that the lab made just one controller.
    const auto controllers = m.Json({"controllers", "--json"});
    ASSERT_EQ(controllers["controllers"].size(), 1u);
    EXPECT_EQ(controllers["controllers"][0]["index"], 0);
    EXPECT_TRUE(controllers["controllers"][0]["supports_raid_tool"]);
    EXPECT_EQ(controllers["controllers"][0]["disks"], 4);
}

TEST_F(ToolCommands, ListingsCoverEveryControllerUnlessOneIsNamed) {
    LabMachine m(2, "64M", 2);
    ASSERT_TRUE(m.Ok());
    const auto all = m.Json({"disks", "--json"})["disks"];
    // Two disks on each of two controllers give four rows. The first and the last are checked,
    // which pins the controllers' order in the listing.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["controller"], 0);
    EXPECT_EQ(all[3]["controller"], 1);
    const auto second = m.Json({"--controller", "1", "disks", "--json"})["disks"];
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]["controller"], 1);
    EXPECT_TRUE(Contains(m.Tool({"disks"}).out, "Controller 1:"));

    // Changes go to the controller named, and only there.
    ASSERT_EQ(
        m.Tool({"--controller", "1", "create", "m", "--level", "raid0", "--disks", "0,1", "--yes"})
            .exitCode,
        0);
    // Listed without --controller, so an array wrongly made on controller 0 as well would show up
    // as a second entry. The disk numbers 0,1 given above count within controller 1.
    const auto arrays = m.Json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0]["controller"], 1);
    EXPECT_EQ(m.Json({"controllers", "--json"})["controllers"].size(), 2u);
}

TEST_F(ToolCommands, RefusalsSayWhyAndExitOne) {
    LabMachine m(5, "64M");
    ASSERT_TRUE(m.Ok());
    ASSERT_EQ(m.Lab({"os-disk", "4"}).exitCode, 0);
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {{"create", "m", "--level", "raid1", "--disks", "0,1,2", "--yes"},
         "RAID 1 takes exactly two disks"},
        {{"create", "m", "--level", "raid10", "--disks", "0,1,2", "--yes"},
         "even number of disks, at least four"},
        {{"create", "m", "--level", "raid5", "--disks", "0,1", "--yes"},
         "RAID 5 takes at least three disks"},
        {{"create", "m", "--level", "raid0", "--disks", "0", "--yes"},
         "RAID 0 takes at least two disks"},
        {{"create", "a-name-of-17-char", "--level", "raid0", "--disks", "0,1", "--yes"},
         "at most 16"},
        {{"create", "a/b", "--level", "raid0", "--disks", "0,1", "--yes"}, "may not hold '/'"},
        {{"create", "a\nb", "--level", "raid0", "--disks", "0,1", "--yes"}, "printable ASCII"},
        {{"create", "m", "--level", "raid0", "--disks", "0,9", "--yes"}, "there is no disk 9"},
        {{"create", "m", "--level", "raid0", "--disks", "0,0", "--yes"}, "disk 0 is listed twice"},
        {{"create", "m", "--level", "raid0", "--disks", "0,4", "--yes"},
         "disk 4 holds the running system"},
        {{"create", "m", "--level", "raid1", "--disks", "0,1", "--from-disk", "2", "--yes"},
         "not among the disks"},
        {{"create", "m", "--level", "raid0", "--disks", "0,1", "--block", "3K", "--yes"},
         "not a block size"},
        {{"create", "m", "--level", "raid0", "--disks", "0,1"}, "standard input is not a terminal"},
        {{"rebuild", "0", "--disk", "2"}, "there is no array 0"},
        {{"remove", "nosuch", "--yes"}, "there is no array named \"nosuch\""},
        {{"init", "0"}, "there is no array 0"},
        {{"--controller", "3", "disks"}, "there is no controller 3"},
    };
    for (const Case &c : cases) {
        const ProcessResult r = m.Tool(c.args);
        EXPECT_EQ(r.exitCode, 1) << ::testing::PrintToString(c.args);
        EXPECT_TRUE(Contains(r.err, c.reason)) << ::testing::PrintToString(c.args) << "\n" << r.err;
        EXPECT_TRUE(r.out.empty() || !Contains(r.out, "Created")) << r.out;
    }
    // Nothing was made by any of them.
    EXPECT_TRUE(m.Json({"arrays", "--json"})["arrays"].empty());

    // The system disk is marked in the listing.
    const auto disks = m.Json({"disks", "--json"});
    EXPECT_TRUE(disks["disks"][4]["system"]);
    EXPECT_FALSE(disks["disks"][4]["available"]);
    EXPECT_TRUE(Contains(m.Tool({"disks"}).out, "* holds the running system"));

    // Disks in an array, and names in use, are refused too.
    ASSERT_EQ(m.Tool({"create", "stripe", "--level", "raid0", "--disks", "0,1", "--yes"}).exitCode,
              0);
    const ProcessResult busy =
        m.Tool({"create", "m", "--level", "raid1", "--disks", "1,2", "--yes"});
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_TRUE(Contains(busy.err, "disk 1 belongs to the array \"stripe\"")) << busy.err;
    const ProcessResult taken =
        m.Tool({"create", "stripe", "--level", "raid1", "--disks", "2,3", "--yes"});
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_TRUE(Contains(taken.err, "exists already")) << taken.err;
    const ProcessResult noRebuild = m.Tool({"rebuild", "stripe", "--disk", "2"});
    EXPECT_EQ(noRebuild.exitCode, 1);
    EXPECT_TRUE(Contains(noRebuild.err, "only RAID 1, RAID 10 and RAID 5")) << noRebuild.err;
    const ProcessResult noInit = m.Tool({"init", "stripe"});
    EXPECT_EQ(noInit.exitCode, 1);
    EXPECT_TRUE(Contains(noInit.err, "only RAID 5 arrays")) << noInit.err;
}

TEST_F(ToolCommands, MirrorOverADataDiskThenRebuildKeepsTheData) {
    LabMachine m(4, "64M");
    ASSERT_TRUE(m.Ok());
    // Written to disk 0 before any array exists, and compared after the mirror is made and again
    // after the rebuild.
    const std::string data = Pattern(4 * kMiB, 7);
    m.WriteImage(0, 0, data);

    const ProcessResult create = m.Tool(
        {"create", "mirror", "--level", "raid1", "--disks", "0,1", "--from-disk", "0", "--yes"});
    ASSERT_EQ(create.exitCode, 0) << create.err << create.out;
    EXPECT_TRUE(Contains(create.out, "Created array 0 \"mirror\"")) << create.out;
    // Standard output is a pipe here, so progress must come as whole lines ending in a newline. A
    // bar redrawn in place with carriage returns is for terminals.
    EXPECT_TRUE(Contains(create.out, "migrating: ")) << create.out;
    EXPECT_TRUE(Contains(create.out, "migrating: 100%\n")) << create.out;
    EXPECT_FALSE(Contains(create.out, "\r")) << "a bar drawn off a terminal";

    auto arrays = m.Json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0]["name"], "mirror");
    EXPECT_EQ(arrays[0]["raid_type"], 1);
    EXPECT_EQ(arrays[0]["level"], "Raid 1 (Mirror)");
    EXPECT_EQ(arrays[0]["members"], (nlohmann::json{0, 1}));
    EXPECT_EQ(arrays[0]["state_name"], "normal");
    EXPECT_TRUE(arrays[0]["task"].is_null());
    EXPECT_TRUE(arrays[0]["block_size"].is_null());
    // The array is larger than the data, so only its first 4 MiB are compared.
    EXPECT_EQ(m.ReadArray(0).substr(0, data.size()), data);

    // Takes away the copy and leaves the disk that held the data first. The array must stay
    // listed, with one member present and a dash in the place of the other.
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    arrays = m.Json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0]["state_name"], "critical");
    EXPECT_EQ(arrays[0]["present_members"], 1);
    EXPECT_TRUE(Contains(m.Tool({"arrays"}).out, "0,-")) << m.Tool({"arrays"}).out;

    // Disk 2 has not been in the array so far. It takes the place of disk 1, so the members go
    // from 0,1 to 0,2.
    const ProcessResult rebuild = m.Tool({"rebuild", "0", "--disk", "2"});
    ASSERT_EQ(rebuild.exitCode, 0) << rebuild.err << rebuild.out;
    EXPECT_TRUE(Contains(rebuild.out, "rebuilding: 100%\n")) << rebuild.out;
    EXPECT_TRUE(Contains(rebuild.out, "restart")) << rebuild.out;
    arrays = m.Json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0]["members"], (nlohmann::json{0, 2}));
    EXPECT_EQ(arrays[0]["state_name"], "normal");
    EXPECT_EQ(m.ReadArray(0).substr(0, data.size()), data);
    // The new member holds the data itself, not only the volume.
    EXPECT_EQ(m.ReadImage(2, 0, data.size()), data);

    // Nothing left to rebuild, and watch ends at once.
    const ProcessResult again = m.Tool({"rebuild", "0", "--disk", "3"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(Contains(again.err, "nothing to rebuild")) << again.err;
    const ProcessResult watch = m.Tool({"watch", "--interval", "0.1"});
    EXPECT_EQ(watch.exitCode, 0);
    EXPECT_TRUE(Contains(watch.out, "Nothing is running.")) << watch.out;
}

TEST_F(ToolCommands, EveryLevelBuiltOverADataDiskKeepsItsData) {
    struct Case {
        const char *level;
        const char *disks;
        const char *levelText;
        // Members in slot order, which for RAID 10 differs from the order typed: 0,1,2,3 becomes
        // 0,2,1,3.
        nlohmann::json members;
        const char *block; // null: none shown
    };
    const std::vector<Case> cases = {
        {"raid0", "0,1", "Raid 0 (Stripe)", {0, 1}, "16 KB"},
        {"raid10", "0,1,2,3", "Raid 10", {0, 2, 1, 3}, "16 KB"}, // pairs across channel groups
        {"raid5", "0,1,2", "Raid 5", {0, 1, 2}, "16 KB"},
        {"jbod", "0,1", "JBOD", {0, 1}, nullptr},
    };
    // 6 MiB is 384 blocks of 16 KiB, so in the striped levels the data has to be spread over
    // several members, and a wrong block order would show when it is read back.
    const std::string data = Pattern(6 * kMiB, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        // A new machine for each level: the arrays and disk contents of one case would otherwise
        // get in the way of the next.
        LabMachine m(4, "64M");
        ASSERT_TRUE(m.Ok());
        m.WriteImage(0, 0, data);
        std::vector<std::string> args{"create", "a",           "--level", c.level, "--disks",
                                      c.disks,  "--from-disk", "0",       "--yes"};
        // Given as 16K and listed as "16 KB". JBOD gets no --block and must list null.
        if (c.block) { // a block size only where the level stripes
            args.insert(args.end(), {"--block", "16K"});
        }
        const ProcessResult r = m.Tool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        EXPECT_TRUE(Contains(r.out, "is ready")) << r.out;
        const auto arrays = m.Json({"arrays", "--json"})["arrays"];
        ASSERT_EQ(arrays.size(), 1u);
        EXPECT_EQ(arrays[0]["level"], c.levelText);
        EXPECT_EQ(arrays[0]["members"], c.members);
        EXPECT_EQ(arrays[0]["state_name"], "normal");
        EXPECT_TRUE(arrays[0]["task"].is_null());
        if (c.block) {
            EXPECT_EQ(arrays[0]["block_size"], c.block);
        } else {
            EXPECT_TRUE(arrays[0]["block_size"].is_null());
        }
        // The row number is taken from the listing, so the read does not assume which number the
        // new array was given.
        EXPECT_EQ(m.ReadArray(arrays[0]["index"].get<int>()).substr(0, data.size()), data);
    }
}

TEST_F(ToolCommands, RemoveHonoursTheSystemDisk) {
    LabMachine m(4, "64M");
    ASSERT_TRUE(m.Ok());
    ASSERT_EQ(m.Tool({"create", "stripe", "--level", "raid0", "--disks", "0,1", "--yes"}).exitCode,
              0);
    // Without a system disk the library cannot say the array is safe to
    // remove: the refusal says how to name it.
    const ProcessResult unknown = m.Tool({"remove", "stripe", "--yes"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(Contains(unknown.err, "not offered for removal")) << unknown.err;
    EXPECT_TRUE(Contains(unknown.err, "recognises no disk as the one holding the running system"))
        << unknown.err;
    EXPECT_TRUE(Contains(unknown.err, "`tkraid-lab os-disk N`")) << unknown.err;

    ASSERT_EQ(m.Lab({"os-disk", "3"}).exitCode, 0);
    const ProcessResult noYes = m.Tool({"remove", "stripe"});
    EXPECT_EQ(noYes.exitCode, 1);
    EXPECT_TRUE(Contains(noYes.err, "standard input is not a terminal")) << noYes.err;
    const ProcessResult declined = m.Tool({"remove", "stripe"}, {{}, "no\n"});
    EXPECT_EQ(declined.exitCode, 1);
    ASSERT_EQ(m.Json({"arrays", "--json"})["arrays"].size(), 1u);

    const ProcessResult removed = m.Tool({"remove", "stripe", "--yes"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_TRUE(Contains(removed.out, "Removed array 0 \"stripe\"")) << removed.out;
    EXPECT_TRUE(m.Json({"arrays", "--json"})["arrays"].empty());
    const auto disks = m.Json({"disks", "--json"})["disks"];
    EXPECT_TRUE(disks[0]["available"]);
    EXPECT_TRUE(disks[1]["available"]);
}

// A rebuild onto a disk that cannot take the place names what is wrong with
// that disk, also when no disk at all could.
TEST_F(ToolCommands, RebuildSaysWhatIsWrongWithTheDiskNamed) {
    LabMachine m(3, "16M");
    ASSERT_TRUE(m.Ok());
    ASSERT_EQ(m.Tool({"create", "mir", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    ASSERT_EQ(m.Lab({"os-disk", "2"}).exitCode, 0); // no free disk is left to rebuild onto
    struct Case {
        const char *disk;
        const char *reason;
    };
    for (const Case &c : std::vector<Case>{{"1", "there is no disk 1"},
                                           {"9", "there is no disk 9"},
                                           {"2", "disk 2 holds the running system"},
                                           {"0", "disk 0 belongs to the array \"mir\""}}) {
        const ProcessResult r = m.Tool({"rebuild", "mir", "--disk", c.disk});
        EXPECT_EQ(r.exitCode, 1) << c.disk;
        EXPECT_TRUE(Contains(r.err, c.reason)) << c.disk << ": " << r.err;
    }
}

TEST_F(ToolCommands, ResyncCheckListsNothingOnAHealthyMirror) {
    LabMachine m(2, "64M");
    ASSERT_TRUE(m.Ok());
    ASSERT_EQ(m.Tool({"create", "mirror", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode,
              0);
    const ProcessResult check = m.Tool({"resync", "--check"});
    EXPECT_EQ(check.exitCode, 0);
    // The whole output is compared, so an extra line of any kind fails too.
    EXPECT_EQ(check.out, "No array needs resynchronising.\n");
    EXPECT_EQ(m.Json({"resync", "--check", "--json"})["resync"], nlohmann::json::array());
}

TEST_F(ToolCommands, DirtyMirrorIsResynchronised) {
    LabMachine m(2, "64M");
    ASSERT_TRUE(m.Ok());
    ASSERT_EQ(m.Tool({"create", "mirror", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode,
              0);
    ASSERT_EQ(m.Lab({"dirty", "0"}).exitCode, 0);
    // --check must only list: the resync below still has to find the array in need of work.
    const auto listed = m.Json({"resync", "--check", "--json"})["resync"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["index"], 0);
    EXPECT_EQ(listed[0]["name"], "mirror");

    const ProcessResult resync = m.Tool({"resync"});
    ASSERT_EQ(resync.exitCode, 0) << resync.err << resync.out;
    EXPECT_TRUE(Contains(resync.out, "resynchronising: 100%\n")) << resync.out;
    // An empty list afterwards shows that the finished run also cleared the mark, and did not
    // merely print its progress.
    EXPECT_EQ(m.Json({"resync", "--check", "--json"})["resync"], nlohmann::json::array());
}

// The confirmation of create shows the slots the library will give the disks
// (RAID 10 pairs them by channel, --from-disk puts the source in slot 0) and
// the RAID 10 mirror pairs, as `tkraid show` finds them once created. The
// lab's disks sit on channels 0, 1, 2, 3, 0, 1.
TEST_F(ToolCommands, CreateConfirmationShowsTheSlotsTheArrayGets) {
    struct Case {
        const char *level;
        const char *disks;
        const char *fromDisk; // nullptr: a new array
    };
    // The disks are mostly typed in an order other than the slots they get. With six disks, 4 and
    // 5 share channels 0 and 1 with disks 0 and 1, which tests the pairing by channel. In the
    // cases with a source, that disk is not typed first, so it has to be moved to slot 0.
    const Case cases[] = {
        {"raid10", "0,1,2,3", nullptr}, {"raid10", "4,5,0,1,2,3", nullptr},
        {"raid10", "3,2,1,0", "2"},     {"raid1", "1,0", "0"},
        {"raid0", "1,2,0", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.level) + " " + c.disks + (c.fromDisk ? " from " : "") +
                     (c.fromDisk ? c.fromDisk : ""));
        LabMachine m(6, "16M");
        ASSERT_TRUE(m.Ok());
        std::vector<std::string> args = {"create", "a", "--level", c.level, "--disks", c.disks};
        if (c.fromDisk) {
            args.insert(args.end(), {"--from-disk", c.fromDisk});
        }
        // This run has to come first: once the array exists, its disks and name are in use and the
        // same command would be refused for another reason.
        const ProcessResult asked = m.Tool(args); // no terminal: refused with the question
        ASSERT_EQ(asked.exitCode, 1);
        args.push_back("--yes");
        // The same arguments with --yes added, so the question asked and the array made belong to
        // one request.
        const ProcessResult made = m.Tool(args);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const auto shown = m.Json({"show", "a", "--json"})["array"];
        // The expected text is built from the finished array, not from a table, so the
        // confirmation is held to what was really made. Two disks would give, for example, "slot
        // 0: disk 1, slot 1: disk 0".
        std::string slots;
        for (const auto &s : shown["slots"]) {
            slots += fmt::format("{}slot {}: disk {}", slots.empty() ? "" : ", ",
                                 s["slot"].get<int>(), s["disk"].get<int>());
        }
        if (std::string(c.level) == "raid10") {
            const auto &pairs = shown["mirror_pairs"];
            ASSERT_GE(pairs.size(), 2u);
            slots += "; slots ";
            // The pairs are joined by commas, with "and" before the last. Of three pairs, q = 1
            // gets a comma since 2 < 3, and q = 2 gets "and", giving the form "0+1, 2+3 and 4+5".
            // With two pairs there is no comma.
            for (std::size_t q = 0; q < pairs.size(); ++q) {
                slots += fmt::format("{}{}+{}",
                                     q == 0                 ? ""
                                     : q + 1 < pairs.size() ? ", "
                                                            : " and ",
                                     pairs[q][0].get<int>(), pairs[q][1].get<int>());
            }
            slots += " mirror each other";
        }
        // The parentheses are part of the text looked for, so a slot too many or too few at either
        // end fails as well.
        EXPECT_TRUE(Contains(asked.err, "(" + slots + ")")) << asked.err << "\nshown: " << slots;
        if (c.fromDisk) {
            EXPECT_EQ(shown["slots"][0]["disk"], std::stoi(c.fromDisk));
            EXPECT_TRUE(Contains(asked.err,
                                 fmt::format("keeping the data of disk {} in slot 0", c.fromDisk)))
                << asked.err;
        }
    }
}

// An array keeps its number: the driver's ArrayId, the same in tkraid,
// tkraid-lab, the events and the metrics. Removing array 0 leaves array 1 as
// array 1, so a repeated `remove 0` finds no array rather than the next one.
TEST_F(ToolCommands, ArraysKeepTheirNumberWhenAnotherIsRemoved) {
    LabMachine m(5, "64M");
    ASSERT_TRUE(m.Ok());
    for (const char *name : {"gone", "kept"}) {
        const std::string disks = name[0] == 'g' ? "0,1" : "2,3";
        ASSERT_EQ(m.Tool({"create", name, "--level", "raid1", "--disks", disks, "--yes"}).exitCode,
                  0);
    }
    ASSERT_EQ(m.Lab({"os-disk", "4"}).exitCode, 0);
    const ProcessResult first = m.Tool({"remove", "0", "--yes"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(Contains(first.out, "Removed array 0 \"gone\".")) << first.out;
    const ProcessResult again = m.Tool({"remove", "0", "--yes"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(Contains(again.err, "there is no array 0")) << again.err;

    const auto listed = m.Json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "kept");
    EXPECT_EQ(listed[0]["index"], 1);
    EXPECT_EQ(listed[0]["array_id"], 1);
    EXPECT_TRUE(Contains(m.Tool({"arrays"}).out, "\n 1  kept")) << m.Tool({"arrays"}).out;
    EXPECT_EQ(m.Json({"show", "1", "--json"})["array"]["name"], "kept");
    EXPECT_TRUE(Contains(m.Lab({"show"}).out, "array 1 \"kept\" id 1 "));

    // The monitor's events and metrics carry the same number.
    const std::string log = m.Scratch("events.jsonl"), metrics = m.Scratch("metrics");
    std::filesystem::create_directories(metrics);
    const ProcessResult round = m.Tool(
        {"monitor", "--once", "--test", "--no-syslog", "--event-log", log, "--textfile", metrics});
    ASSERT_EQ(round.exitCode, 0) << round.err;
    const auto event = nlohmann::json::parse(ReadFile(log).substr(0, ReadFile(log).find('\n')));
    EXPECT_EQ(event["event"], "TestMessage");
    EXPECT_EQ(event["array"]["index"], 1) << event;
    EXPECT_TRUE(Contains(event["text"].get<std::string>(), "array 1 \"kept\"")) << event;
    EXPECT_TRUE(Contains(ReadFile(metrics + "/tkraid.prom"), "array=\"1\",name=\"kept\""));

    const ProcessResult dirty = m.Lab({"dirty", "1"});
    ASSERT_EQ(dirty.exitCode, 0) << dirty.err;
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"][0]["state_name"], "needs resync");

    const std::string in = m.Dir() + "/in.bin", data = Pattern(64 * 1024, 3);
    std::ofstream(in, std::ios::binary) << data;
    const ProcessResult wrote = m.Lab({"write-array", "kept", in});
    ASSERT_EQ(wrote.exitCode, 0) << wrote.err;
    EXPECT_EQ(m.ReadArray(1).substr(0, data.size()), data);

    // Both tools refuse an unknown number or name in the same words.
    for (const char *unknown : {"0", "gone"}) {
        const ProcessResult lab = m.Lab({"dirty", unknown});
        const ProcessResult tool = m.Tool({"show", unknown});
        EXPECT_EQ(lab.exitCode, 1) << unknown;
        ASSERT_EQ(tool.exitCode, 1) << unknown;
        EXPECT_EQ(lab.err, "tkraid-lab: " + tool.err.substr(tool.err.find(' ') + 1)) << tool.err;
    }
}

} // namespace
} // namespace tkraid::testing
