// Work that must really be done when tkraid says so, on every controller,
// with advice that works as printed: RAID 10 resync, refusals of the wrong
// level, a RAID 5 rebuild resumed without --disk, a second controller.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/lab_machine.h"

namespace tkraid::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The command between backquotes in a message, split into words.
std::vector<std::string> AdvisedCommand(const std::string &message) {
    std::smatch m;
    // The group leaves out the program name, so the words can go straight to m.Tool: "`tkraid
    // rebuild r5 --resume`" gives rebuild, r5, --resume. The first such command in the message
    // counts, and a message without one gives an empty list.
    if (!std::regex_search(message, m, std::regex("`tkraid ([^`]*)`"))) {
        return {};
    }
    std::vector<std::string> words;
    std::istringstream in(m[1].str());
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

using ToolWork = ToolsTest;

TEST_F(ToolWork, ADirtyRaid10IsResynchronisedPairByPair) {
    LabMachine m(4, "32M");
    ASSERT_TRUE(m.Ok());
    ASSERT_EQ(
        m.Tool({"create", "r10", "--level", "raid10", "--disks", "0,1,2,3", "--yes"}).exitCode, 0);
    // Slots are turned into disk numbers through this list, since the order of the members need
    // not be the order given to --disks.
    const auto members = m.Json({"arrays", "--json"})["arrays"][0]["members"];
    ASSERT_EQ(members.size(), 4u);
    ASSERT_EQ(m.Lab({"dirty", "0"}).exitCode, 0);
    // As after an unclean shutdown: the second copy of each pair differs.
    for (int slot : {1, 3}) {
        // The images are written directly, past the array, with seeds 10 and 12, so each second
        // copy gets its own data.
        m.WriteImage(members[slot].get<int>(), kMiB, Pattern(kMiB, 9 + slot));
    }

    const auto listed = m.Json({"resync", "--check", "--json"})["resync"];
    // A RAID 10 array is listed once for each pair, so four members give two entries.
    ASSERT_EQ(listed.size(), 2u) << listed;
    EXPECT_EQ(listed[0]["controller"], 0);
    const ProcessResult resync = m.Tool({"resync", "r10"});
    ASSERT_EQ(resync.exitCode, 0) << resync.err << resync.out;
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"][0]["state_name"], "normal");
    // Slots 0 and 1 form the first pair, 2 and 3 the second. The copies are compared with each
    // other, as being in step is what a resync promises.
    for (int slot : {0, 2}) {
        EXPECT_EQ(m.ReadImage(members[slot + 1].get<int>(), kMiB, kMiB),
                  m.ReadImage(members[slot].get<int>(), kMiB, kMiB))
            << "pair " << slot / 2 << " is not in step";
    }
    EXPECT_TRUE(m.Json({"resync", "--check", "--json"})["resync"].empty());
}

TEST_F(ToolWork, WrongLevelsAreRefusedAlike) {
    LabMachine m(5, "16M");
    ASSERT_TRUE(m.Ok());
    ASSERT_EQ(m.Tool({"create", "s", "--level", "raid0", "--disks", "0,1", "--yes"}).exitCode, 0);
    ASSERT_EQ(m.Tool({"create", "p", "--level", "raid5", "--disks", "2,3,4", "--yes"}).exitCode, 0);
    // Neither array has mirror copies to bring into step: s is RAID 0 and p is a RAID 5 array
    // without a fault. Both must fail with a message that opens the same way.
    for (const char *array : {"s", "p"}) {
        const ProcessResult r = m.Tool({"resync", array});
        EXPECT_EQ(r.exitCode, 1) << array << r.out;
        EXPECT_TRUE(Contains(r.err, "tkraid: array")) << r.err;
    }
    // RAID 0 has no parity, so init has nothing to set up and must fail too.
    EXPECT_EQ(m.Tool({"init", "s"}).exitCode, 1);
}

TEST_F(ToolWork, ARaid5RebuildResumesWithoutNamingTheDisk) {
    LabMachine m(4, "512M");
    ASSERT_TRUE(m.Ok());
    // This create runs to its end, so the parity is complete before a member is taken away and the
    // rebuild can rely on it.
    ASSERT_EQ(m.Tool({"create", "r5", "--level", "raid5", "--disks", "0,1,2", "--yes"}).exitCode,
              0);
    const std::string data = Pattern(kMiB, 5);
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    ASSERT_GE(RunAndKill(m, {"rebuild", "r5", "--disk", "3"}, 3), 3);
    // The stall limit is three times the interval, so watch sees several rounds without progress
    // before it gives up with exit code 1.
    const ProcessResult stalled = m.Tool({"watch", "--interval", "0.1", "--stalled-after", "0.3"});
    EXPECT_EQ(stalled.exitCode, 1);
    const std::vector<std::string> advice = AdvisedCommand(stalled.err);
    ASSERT_FALSE(advice.empty()) << stalled.err;
    // The whole list is compared, so advice that added --disk would fail here.
    EXPECT_EQ(advice, (std::vector<std::string>{"rebuild", "r5", "--resume"})) << stalled.err;
    const ProcessResult resumed = m.Tool(advice);
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err << resumed.out;
    // The command named no disk, so the 3 must come from what the killed rebuild left behind.
    EXPECT_TRUE(Contains(resumed.out, "onto disk 3")) << resumed.out;
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"][0]["state_name"], "normal");
}

TEST_F(ToolWork, EveryControllerIsCoveredAndAdviceNamesIt) {
    // The last argument asks for two controllers. Everything below happens on controller 1, so
    // code that looks at controller 0 alone would find nothing.
    LabMachine m(2, "512M", 2);
    ASSERT_TRUE(m.Ok());
    ASSERT_GE(RunAndKill(m,
                         {"--controller", "1", "create", "big", "--level", "raid1", "--disks",
                          "0,1", "--from-disk", "0", "--yes"},
                         3),
              3);
    // Run without --controller, watch must still find the stalled work on the second one.
    const ProcessResult stalled = m.Tool({"watch", "--interval", "0.1", "--stalled-after", "0.3"});
    EXPECT_EQ(stalled.exitCode, 1);
    EXPECT_TRUE(Contains(stalled.err, "controller 1 array 0 \"big\"")) << stalled.err;
    const std::vector<std::string> advice = AdvisedCommand(stalled.err);
    // The controller option stands before the verb, as in the command that started the work.
    // Without it the advice would not say which controller is meant.
    EXPECT_EQ(advice, (std::vector<std::string>{"--controller", "1", "create", "big", "--resume"}))
        << stalled.err;
    const ProcessResult resumed = m.Tool(advice);
    // The mirror has to be complete before it is marked dirty below, so a failure here ends the
    // test.
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;

    // A mirror of the second controller left dirty: found and resynchronised by name alone.
    ASSERT_EQ(
        RunProcess(TkraidLabBinary(), {"--machine", m.Dir(), "--controller", "1", "dirty", "0"})
            .exitCode,
        0);
    const auto listed = m.Json({"resync", "--check", "--json"})["resync"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["controller"], 1);
    // No --controller is given: the name alone must lead to the array on controller 1, and the
    // check after it must come back empty.
    const ProcessResult resync = m.Tool({"resync", "big"});
    EXPECT_EQ(resync.exitCode, 0) << resync.err;
    EXPECT_TRUE(m.Json({"resync", "--check", "--json"})["resync"].empty());
}

TEST_F(ToolWork, Raid5WorkTheLibraryWillNotDoIsRefusedBeforeAnythingIsSent) {
    LabMachine m(6, "512M");
    ASSERT_TRUE(m.Ok());
    // The registry value that the tool consults before RAID 5 work. Its name must appear in the
    // refusals, so that the reader knows what to change.
    const std::string gate = "SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private\\UseBigUnCache";
    // An initialisation stopped part way, then the switch turned off.
    ASSERT_GE(RunAndKill(m, {"create", "r5", "--level", "raid5", "--disks", "0,1,2", "--yes"}, 3),
              3);
    ASSERT_EQ(m.Lab({"registry", "set", gate, "dword:0"}).exitCode, 0);
    // Three ways into the same work: a new array, the stopped one resumed through create, and the
    // stopped one through init. Each must be refused while the value is 0.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"create", "new", "--level", "raid5", "--disks", "3,4,5",
                                   "--yes"},
          {"create", "r5", "--resume"},
          {"init", "r5"}}) {
        const ProcessResult r = m.Tool(args);
        EXPECT_EQ(r.exitCode, 1) << ::testing::PrintToString(args);
        EXPECT_TRUE(Contains(r.err, "UseBigUnCache")) << r.err;
    }
    // Disk 3 gets known data first, so that a refused migration can be shown to have left it
    // alone.
    m.WriteImage(3, kMiB, Pattern(kMiB, 3));
    const ProcessResult migrate = m.Tool(
        {"create", "new", "--level", "raid5", "--disks", "3,4,5", "--from-disk", "3", "--yes"});
    EXPECT_EQ(migrate.exitCode, 1);
    // The one array is r5, whose initialisation was stopped; a second entry would mean that the
    // refusal came after the array was defined.
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"].size(), 1u) << "nothing was defined";
    EXPECT_EQ(m.ReadImage(3, kMiB, kMiB), Pattern(kMiB, 3));

    // With the value back at 1 the stopped work can be finished, which shows that the refusals did
    // not spoil the unfinished task.
    ASSERT_EQ(m.Lab({"registry", "set", gate, "dword:1"}).exitCode, 0);
    const ProcessResult resumed = m.Tool({"create", "r5", "--resume"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
}

} // namespace
} // namespace tkraid::testing
