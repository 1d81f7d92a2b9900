// Long work killed with SIGKILL part way and continued by a new process with
// --resume: nothing is lost, and the listings show the interrupted task.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <signal.h>
#include <thread>

#include "support/lab_machine.h"

namespace tkraid::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

using ToolResume = ToolsTest;

// One array goes through both kinds of long work in turn, and the order matters: the migration has
// to finish before disk 0 can be unplugged, because the rebuild then reads from disk 1, which the
// migration filled.
TEST_F(ToolResume, KilledMigrationAndRebuildContinueInANewProcess) {
    LabMachine m(3, "512M");
    ASSERT_TRUE(m.Ok());
    // The two patterns lie on either side of the kill. Near 3% of a 512 MiB disk the work stands
    // at about 15 MiB, so the first 2 MiB belong to the killed process and the data at 300 MiB to
    // the resumed one.
    const std::string head = Pattern(2 * kMiB, 1), middle = Pattern(2 * kMiB, 2);
    m.WriteImage(0, 0, head);
    m.WriteImage(0, 300 * kMiB, middle);

    // A result below 3 means that the work was over too soon, and then there is no interrupted
    // task to examine.
    const int killedAt = RunAndKill(
        m, {"create", "big", "--level", "raid1", "--disks", "0,1", "--from-disk", "0", "--yes"}, 3);
    ASSERT_GE(killedAt, 3) << "the migration ended before it could be interrupted";
    auto arrays = m.Json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    ASSERT_FALSE(arrays[0]["task"].is_null());
    EXPECT_EQ(arrays[0]["task"]["kind"], 1);
    // The recorded progress may trail the printed one by a point: killed at 3, a listing of 2
    // still passes.
    EXPECT_GE(arrays[0]["task"]["percent"].get<int>(), killedAt - 1);

    // Nobody works on it: watch says so and names the command that continues it.
    const ProcessResult stalled = m.Tool({"watch", "--interval", "0.1", "--stalled-after", "0.5"});
    EXPECT_EQ(stalled.exitCode, 1);
    EXPECT_NE(stalled.err.find("tkraid create big --resume"), std::string::npos) << stalled.err;

    const ProcessResult resumed = m.Tool({"create", "big", "--resume"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err << resumed.out;
    EXPECT_NE(resumed.out.find("migrating: 100%"), std::string::npos);
    // Only the output up to the end of the first line with a percentage is examined. The whole
    // output ends at 100%, which would also pass for a run that had started again from 0.
    EXPECT_GE(LastPercent(resumed.out.substr(0, resumed.out.find('\n', resumed.out.find('%')) + 1)),
              killedAt - 1)
        << "a resumed run starts where the first stopped";
    arrays = m.Json({"arrays", "--json"})["arrays"];
    EXPECT_TRUE(arrays[0]["task"].is_null());
    EXPECT_EQ(m.ReadImage(1, 0, head.size()), head);
    EXPECT_EQ(m.ReadImage(1, 300 * kMiB, middle.size()), middle);

    // With disk 0 gone, disk 1 is the only source left, so the checks of disk 2 below also prove
    // the copy that the resumed migration made.
    ASSERT_EQ(m.Lab({"unplug", "0"}).exitCode, 0);
    ASSERT_GE(RunAndKill(m, {"rebuild", "big", "--disk", "2"}, 3), 3);
    arrays = m.Json({"arrays", "--json"})["arrays"];
    ASSERT_FALSE(arrays[0]["task"].is_null());
    EXPECT_EQ(arrays[0]["task"]["kind"], 3);
    // No --disk: the member being written is read back from the disks.
    const ProcessResult rebuilt = m.Tool({"rebuild", "big", "--resume"});
    ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.err << rebuilt.out;
    EXPECT_NE(rebuilt.out.find("onto disk 2"), std::string::npos) << rebuilt.out;
    EXPECT_EQ(m.ReadImage(2, 0, head.size()), head);
    EXPECT_EQ(m.ReadImage(2, 300 * kMiB, middle.size()), middle);
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"][0]["state_name"], "normal");

    // The finished rebuild leaves nothing to resume, so the same command is now an error and does
    // not quietly succeed.
    const ProcessResult nothing = m.Tool({"rebuild", "big", "--resume"});
    EXPECT_EQ(nothing.exitCode, 1);
    EXPECT_NE(nothing.err.find("no unfinished rebuild"), std::string::npos) << nothing.err;
}

TEST_F(ToolResume, KilledParityInitialisationContinues) {
    LabMachine m(3, "512M");
    ASSERT_TRUE(m.Ok());
    // Creating a RAID 5 array goes on to initialise its parity, and the kill lands in that phase:
    // the task left behind has kind 2, where the migration had 1 and the rebuild 3.
    ASSERT_GE(RunAndKill(m, {"create", "r5", "--level", "raid5", "--disks", "0,1,2", "--yes"}, 3),
              3);
    auto arrays = m.Json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    ASSERT_FALSE(arrays[0]["task"].is_null());
    EXPECT_EQ(arrays[0]["task"]["kind"], 2);
    // The work was started by create, yet init with --resume can pick it up as well.
    const ProcessResult resumed = m.Tool({"init", "r5", "--resume"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err << resumed.out;
    EXPECT_NE(resumed.out.find("initialising: 100%"), std::string::npos) << resumed.out;
    arrays = m.Json({"arrays", "--json"})["arrays"];
    EXPECT_TRUE(arrays[0]["task"].is_null());
    EXPECT_EQ(arrays[0]["state_name"], "normal");
    // Done is done: a second initialisation is refused, not run.
    const ProcessResult again = m.Tool({"init", "r5"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("its parity is in place"), std::string::npos) << again.err;
}

// Ctrl-C part way: the tool says where the work stopped and the exact command
// that continues it, and that command, run as printed, finishes the work.
TEST_F(ToolResume, CtrlCSaysWhereTheWorkStoppedAndHowToContinue) {
    LabMachine m(3, "512M");
    ASSERT_TRUE(m.Ok());
    const std::string head = Pattern(2 * kMiB, 4);
    m.WriteImage(0, 0, head);
    struct Case {
        std::vector<std::string> args;
        const char *work;
        std::vector<std::string> resume;
    };
    // The order counts: the rebuild works on the array that the first case creates and finishes.
    const std::vector<Case> cases = {
        {{"create", "big", "--level", "raid1", "--disks", "0,1", "--from-disk", "0", "--yes"},
         "the migration of the data of array 0 \"big\"",
         {"create", "big", "--resume"}},
        {{"rebuild", "big", "--disk", "2"},
         "the rebuild of array 0 \"big\"",
         {"rebuild", "big", "--resume"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.work);
        if (c.args[0] == "rebuild") {
            // Disk 1 goes, so the rebuild copies from disk 0, where the pattern was written.
            ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
        }
        const StartedWork started = StartWork(m, c.args, 3);
        ASSERT_GE(started.percent, 3) << "the work ended before it could be interrupted";
        kill(started.process.pid, SIGINT);
        // 130 is 128 plus 2, the number of SIGINT. Waiting here also makes sure that the output
        // file is complete before it is read.
        EXPECT_EQ(WaitProcess(started.process), 130);
        const std::string out = ReadFile(started.process.outPath);
        // The match keeps iterators into the searched string, so out has to be a named string that
        // outlives it.
        const std::smatch stopped = [&] {
            std::smatch match;
            std::regex_search(out, match, std::regex(R"(stopped at (\d+)%)"));
            return match;
        }();
        ASSERT_FALSE(stopped.empty()) << out;
        // The work may move on between the last percentage seen and the signal: seen at 3 and
        // stopped at 5 is fine, stopped at 2 is not.
        EXPECT_GE(std::stoi(stopped[1]), started.percent);
        // Built from the same words that are run below, so the printed advice and the command
        // tested cannot drift apart.
        std::string command = "tkraid";
        for (const std::string &word : c.resume) {
            command += " " + word;
        }
        EXPECT_TRUE(Contains(out, std::string("tkraid: interrupted: ") + c.work)) << out;
        EXPECT_TRUE(Contains(out, "Continue it with `" + command + "`.")) << out;

        const ProcessResult resumed = m.Tool(c.resume);
        ASSERT_EQ(resumed.exitCode, 0) << resumed.err << resumed.out;
        EXPECT_TRUE(m.Json({"arrays", "--json"})["arrays"][0]["task"].is_null());
    }
    // Read after both cases, so the pattern on disk 2 has come through the interrupted rebuild.
    EXPECT_EQ(m.ReadImage(2, 0, head.size()), head);
}

} // namespace
} // namespace tkraid::testing
