// Long work killed with SIGKILL part way and continued by a new process with
// --resume: nothing is lost, and the listings show the interrupted task.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <signal.h>
#include <thread>

#include "machine.h"

namespace tkraid_test {
namespace {

// Starts tkraid in the background, follows the percentages it writes to a file and kills it in
// mid-work. The tests then read the unfinished task from the JSON listing, continue it with a new
// process and compare the disk images with the patterns written at the start. What carries the
// progress from one process to the next is the machine's own stored state. The steps of a test
// build on each other: the rebuild, for instance, starts from the mirror that the resumed
// migration finished.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The last percentage in a plain progress output, -1 when none.
int last_percent(const std::string &out) {
    // The newline is part of the match, so a line still being written is not taken for a
    // percentage.
    static const std::regex line(R"(: (\d+)%\n)");
    int percent = -1;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it)
        percent = std::stoi((*it)[1].str());
    return percent;
}

// Runs tkraid in the background and kills it once its progress passed `atLeast`
// percent. Returns the percentage seen at the kill, -1 when it ended first.
int run_and_kill(const LabMachine &m, const std::vector<std::string> &args, int atLeast) {
    std::vector<std::string> all{"--machine", m.dir()};
    all.insert(all.end(), args.begin(), args.end());
    // Numbers the output files, so that a poll cannot pick up percentages left by an earlier run.
    static int runs = 0;
    const std::string out = std::filesystem::path(m.dir()).parent_path() /
                            ("background-" + std::to_string(++runs) + ".out");
    const Background process = start_process(tkraid_binary(), all, out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int seen = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = last_percent(read_file(out));
        // The upper bound leaves enough work to interrupt. A first sight of 91, say, is too late:
        // the loop ends and the caller gets -1.
        if (seen >= atLeast && seen < 90) {
            kill(process.pid, SIGKILL);
            // A result of -1 from the wait stands for death by the signal. With any other result
            // the process had finished by itself and there is nothing to resume.
            return wait_process(process) == -1 ? seen : -1;
        }
        if (seen >= 90)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Nothing has killed the process on this path, so this waits until it ends by itself.
    wait_process(process);
    return -1;
}

class ToolResume : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(tkraid_binary()) ||
            !std::filesystem::exists(tkraid_lab_binary()))
            GTEST_SKIP() << "tkraid or tkraid-lab not built";
    }
};

TEST_F(ToolResume, KilledMigrationAndRebuildContinueInANewProcess) {
    LabMachine m(3, "512M");
    ASSERT_TRUE(m.ok());
    // Two patterns far apart: the first ends at 0.4% of the 512 MiB disk, the second begins at
    // about 58%. A copy from the start upwards that is killed early leaves the second to the
    // resumed run.
    const std::string head = pattern(2 * kMiB, 1), middle = pattern(2 * kMiB, 2);
    m.write_image(0, 0, head);
    m.write_image(0, 300 * kMiB, middle);

    const int killedAt = run_and_kill(
        m, {"create", "big", "--level", "raid1", "--disks", "0,1", "--from-disk", "0", "--yes"}, 3);
    ASSERT_GE(killedAt, 3) << "the migration ended before it could be interrupted";
    auto arrays = m.json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    ASSERT_FALSE(arrays[0]["task"].is_null());
    EXPECT_EQ(arrays[0]["task"]["kind"], 1);
    // Allows the stored position to lag one percent behind the printed one: after a kill at 7, a
    // listed 6 still passes.
    EXPECT_GE(arrays[0]["task"]["percent"].get<int>(), killedAt - 1);

    // Nobody works on it: watch says so and names the command that continues it.
    const ProcessResult stalled = m.tool({"watch", "--interval", "0.1", "--stalled-after", "0.5"});
    EXPECT_EQ(stalled.exitCode, 1);
    EXPECT_NE(stalled.err.find("tkraid create big --resume"), std::string::npos) << stalled.err;

    const ProcessResult resumed = m.tool({"create", "big", "--resume"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err << resumed.out;
    EXPECT_NE(resumed.out.find("migrating: 100%"), std::string::npos);
    // Cuts the output after the first line with a percent sign, keeping its newline because
    // last_percent needs it. That yields the first percentage, not the last: after a kill at 7 it
    // must be at least 6, and a restart from 0 fails.
    EXPECT_GE(
        last_percent(resumed.out.substr(0, resumed.out.find('\n', resumed.out.find('%')) + 1)),
        killedAt - 1)
        << "a resumed run starts where the first stopped";
    arrays = m.json({"arrays", "--json"})["arrays"];
    EXPECT_TRUE(arrays[0]["task"].is_null());
    EXPECT_EQ(m.read_image(1, 0, head.size()), head);
    EXPECT_EQ(m.read_image(1, 300 * kMiB, middle.size()), middle);

    // With disk 0 gone, the rebuild can draw only on disk 1, so disk 2 ends up right only if the
    // migrated copy was.
    ASSERT_EQ(m.lab({"unplug", "0"}).exitCode, 0);
    // The lower bound also rejects the -1 of a run that was not interrupted.
    ASSERT_GE(run_and_kill(m, {"rebuild", "big", "--disk", "2"}, 3), 3);
    arrays = m.json({"arrays", "--json"})["arrays"];
    ASSERT_FALSE(arrays[0]["task"].is_null());
    EXPECT_EQ(arrays[0]["task"]["kind"], 3);
    // No --disk: the member being written is read back from the disks.
    const ProcessResult rebuilt = m.tool({"rebuild", "big", "--resume"});
    ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.err << rebuilt.out;
    EXPECT_NE(rebuilt.out.find("onto disk 2"), std::string::npos) << rebuilt.out;
    EXPECT_EQ(m.read_image(2, 0, head.size()), head);
    EXPECT_EQ(m.read_image(2, 300 * kMiB, middle.size()), middle);
    EXPECT_EQ(m.json({"arrays", "--json"})["arrays"][0]["state_name"], "normal");

    // The finished rebuild left no task behind, so the same command that just worked must now be
    // refused.
    const ProcessResult nothing = m.tool({"rebuild", "big", "--resume"});
    EXPECT_EQ(nothing.exitCode, 1);
    EXPECT_NE(nothing.err.find("no unfinished rebuild"), std::string::npos) << nothing.err;
}

TEST_F(ToolResume, KilledParityInitialisationContinues) {
    LabMachine m(3, "512M");
    ASSERT_TRUE(m.ok());
    ASSERT_GE(run_and_kill(m, {"create", "r5", "--level", "raid5", "--disks", "0,1,2", "--yes"}, 3),
              3);
    auto arrays = m.json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    ASSERT_FALSE(arrays[0]["task"].is_null());
    EXPECT_EQ(arrays[0]["task"]["kind"], 2);
    // The killed command was a create, yet init continues it: the array already exists and what
    // remains is its parity.
    const ProcessResult resumed = m.tool({"init", "r5", "--resume"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err << resumed.out;
    EXPECT_NE(resumed.out.find("initialising: 100%"), std::string::npos) << resumed.out;
    arrays = m.json({"arrays", "--json"})["arrays"];
    EXPECT_TRUE(arrays[0]["task"].is_null());
    EXPECT_EQ(arrays[0]["state_name"], "normal");
    // Done is done: a second initialisation is refused, not run.
    const ProcessResult again = m.tool({"init", "r5"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("its parity is in place"), std::string::npos) << again.err;
}

} // namespace
} // namespace tkraid_test
