// The per-array work guard: held while a process works on an array, seen by
// every other process (and every other guard in the same one), gone when the
// holder ends however it ends; and the commands that refuse to work on an
// array someone else works on, or to remove one with unfinished work.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/lab_machine.h"
#include "support/temp_dir.h"
#include "work_guard.h"

namespace tkraid::testing {
namespace {

using tkraid::ArrayRef;
using tkraid::WorkGuard;
using tkraid::WorkHolder;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A private lock folder and machine name for the guard made in this process;
// tkraid started from here inherits them.
class GuardEnvironment : public ::testing::Test {
protected:
    // The variables are set before a guard is taken, so locks land in the test's temporary folder.
    // The guard tests need only a machine name, so no folder called no-machine is created; the
    // tool tests below put a real one in its place.
    void SetUp() override {
        setenv("TKRAID_LOCK_DIR", dir_.Inside("locks").c_str(), 1);
        setenv("TKRAID_MACHINE", dir_.Inside("no-machine").c_str(), 1);
    }
    // This also clears the TKRAID_MACHINE value that ToolGuard tests set themselves.
    void TearDown() override {
        unsetenv("TKRAID_LOCK_DIR");
        unsetenv("TKRAID_MACHINE");
    }
    // GoogleTest builds a new fixture object for each test, so each gets a folder of its own and
    // no locks left from the one before.
    TempDir dir_{"guard"};
};

TEST_F(GuardEnvironment, OneHolderPerArrayUntilItLetsGo) {
    const ArrayRef data{0, "data"};
    WorkHolder holder;
    {
        // The guard lives in this inner block, and leaving the block is what releases it.
        auto first = WorkGuard::TryAcquire(data, "rebuilding", &holder);
        ASSERT_TRUE(first.has_value());
        // The second attempt comes from the same process and must still fail, so the lock cannot
        // be one that a process may take twice.
        EXPECT_FALSE(WorkGuard::TryAcquire(data, "removing", &holder).has_value());
        EXPECT_EQ(holder.pid, static_cast<unsigned long>(getpid()));
        // After the refusal, holder describes the one in possession: the work is "rebuilding", not
        // the "removing" that was just asked for.
        EXPECT_EQ(holder.work, "rebuilding");
        ASSERT_TRUE(tkraid::ReadWorkHolder(data).has_value());
        // Other arrays, controllers and machines have their own guards.
        EXPECT_TRUE(WorkGuard::TryAcquire({0, "other"}, "x", nullptr).has_value());
        EXPECT_TRUE(WorkGuard::TryAcquire({1, "data"}, "x", nullptr).has_value());
        // The guard on controller 1 was a temporary that ended with its statement, so nobody holds
        // that array any more, while controller 0's array of the same name is still held.
        EXPECT_FALSE(tkraid::ReadWorkHolder({1, "data"}).has_value());
    }
    EXPECT_FALSE(tkraid::ReadWorkHolder(data).has_value());
    EXPECT_TRUE(WorkGuard::TryAcquire(data, "removing", &holder).has_value());
}

TEST_F(GuardEnvironment, AKilledHolderLeavesNoGuard) {
    const ArrayRef data{0, "data"};
    int ready[2];
    // The pipe tells the parent when the child has the guard. Without it the parent could look for
    // a holder before there is one.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must never return from this block, or it would go on to run the parent's test code
    // as a second copy.
    if (child == 0) {
        auto guard = WorkGuard::TryAcquire(data, "migrating", nullptr);
        // The child reports its result as a byte, 1 for held and 0 for refused, since a failed
        // assertion in the child would not reach the parent's test result.
        const char byte = guard ? 1 : 0;
        (void)!write(ready[1], &byte, 1);
        // Sleeping here keeps the guard held until the parent's SIGKILL. Should a handled signal
        // wake it, _exit ends the child without running cleanup copied from the parent.
        pause();
        _exit(0);
    }
    char byte = 0;
    // This read blocks until the child has tried to take the guard.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    const auto holder = tkraid::ReadWorkHolder(data);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, static_cast<unsigned long>(child));
    EXPECT_EQ(holder->Text(), "process " + std::to_string(child) + " (migrating)");
    // SIGKILL cannot be caught, so no destructor runs in the child and the guard has to vanish
    // without the holder's help.
    kill(child, SIGKILL);
    // Waiting makes sure the child is gone before the guard is checked; kill alone returns without
    // waiting for that.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_FALSE(tkraid::ReadWorkHolder(data).has_value());
    EXPECT_TRUE(WorkGuard::TryAcquire(data, "rebuilding", nullptr).has_value());
}

class ToolGuard : public GuardEnvironment {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. TearDown still runs, and unsetting
        // variables that were never set does no harm.
        if (!ToolsBuilt()) {
            GTEST_SKIP() << ToolsTest::kToolsMissing;
        }
        GuardEnvironment::SetUp();
    }
};

TEST_F(ToolGuard, EveryCommandRefusesAnArrayAnotherProcessWorksOn) {
    LabMachine m(3, "16M");
    ASSERT_TRUE(m.Ok());
    // The guard taken below and the tkraid processes must mean the same machine, or their guards
    // would not meet.
    setenv("TKRAID_MACHINE", m.Dir().c_str(), 1);
    ASSERT_EQ(m.Tool({"create", "m", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    // With a member lost and disk 2 unused, rebuilding is work that could really be done, as the
    // last command of this test shows.
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    auto held = WorkGuard::TryAcquire({0, "m"}, "testing", nullptr);
    ASSERT_TRUE(held.has_value());
    const std::string by = "being worked on by process " + std::to_string(getpid()) + " (testing)";
    // The array is given once by index and otherwise by name, and both must reach the same guard.
    // The resume cases have no interrupted work, yet must still report the holder.
    const std::vector<std::vector<std::string>> cases = {
        {"rebuild", "m", "--disk", "2"},
        {"rebuild", "0", "--resume"},
        {"resync", "m"},
        {"resync", "m", "--resume"},
        {"init", "m"},
        {"create", "m", "--resume"},
        {"remove", "m", "--yes"},
    };
    for (const auto &args : cases) {
        const ProcessResult r = m.Tool(args);
        EXPECT_EQ(r.exitCode, 1) << ::testing::PrintToString(args);
        EXPECT_TRUE(Contains(r.err, by)) << ::testing::PrintToString(args) << ": " << r.err;
    }
    // The refused remove was given --yes, so this checks that it really left the array in place.
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"].size(), 1u);
    // Once the guard is released, the first refused command succeeds unchanged, so the guard alone
    // had stopped it.
    held.reset();
    const ProcessResult rebuilt = m.Tool({"rebuild", "m", "--disk", "2"});
    EXPECT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
}

TEST_F(ToolGuard, NoRemovalOrSecondWorkerDuringALiveRebuild) {
    // The large disks make the rebuild last long enough for two more commands to run beside it.
    LabMachine m(3, "512M");
    ASSERT_TRUE(m.Ok());
    setenv("TKRAID_MACHINE", m.Dir().c_str(), 1);
    ASSERT_EQ(m.Tool({"create", "big", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    // The 3 is the progress in percent to wait for, so that the commands below meet a worker that
    // is already copying.
    const StartedWork rebuild = StartWork(m, {"rebuild", "big", "--disk", "2"}, 3);
    ASSERT_GE(rebuild.percent, 3) << "the rebuild ended before it could be watched";
    const std::string by = "process " + std::to_string(rebuild.process.pid) + " (rebuilding)";
    // Both commands run back to back and are judged only after the rebuild has ended. Even --force
    // does not get past a live worker.
    const ProcessResult removed = m.Tool({"remove", "big", "--yes", "--force"});
    const ProcessResult second = m.Tool({"rebuild", "big", "--resume"});
    // Exit code 0 shows that the refused commands did not disturb the rebuild.
    EXPECT_EQ(WaitProcess(rebuild.process), 0) << ReadFile(rebuild.process.outPath);
    EXPECT_EQ(removed.exitCode, 1);
    EXPECT_TRUE(Contains(removed.err, by)) << removed.err;
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(Contains(second.err, by)) << second.err;
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"][0]["state_name"], "normal");
}

TEST_F(ToolGuard, RemovingUnfinishedWorkNeedsForce) {
    LabMachine m(3, "512M");
    ASSERT_TRUE(m.Ok());
    ASSERT_EQ(m.Lab({"os-disk", "2"}).exitCode, 0);
    m.WriteImage(0, kMiB, Pattern(kMiB, 7));
    // Killing the create at 3 percent or later leaves a recorded task but no process holding the
    // guard, so the refusal below comes from the unfinished work itself.
    ASSERT_GE(RunAndKill(m,
                         {"create", "st", "--level", "raid0", "--disks", "0,1", "--from-disk", "0",
                          "--yes"},
                         3),
              3);
    const ProcessResult refused = m.Tool({"remove", "st", "--yes"});
    EXPECT_EQ(refused.exitCode, 1);
    // The refusal has to name the work, the command that continues it and the option that gives it
    // up.
    for (const char *part : {"migrating", "`tkraid create st --resume`", "--force"}) {
        EXPECT_TRUE(Contains(refused.err, part)) << part << ": " << refused.err;
    }
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"].size(), 1u);
    // Exit code 2 marks a wrongly composed command line, where a refusal on account of the array's
    // state gives 1.
    EXPECT_EQ(m.Tool({"remove", "st", "--force"}).exitCode, 2) << "--force goes with --yes";

    const ProcessResult forced = m.Tool({"remove", "st", "--force", "--yes"});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    // The forced removal must also say what is lost by it.
    EXPECT_TRUE(Contains(forced.out, "loses")) << forced.out;
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"].size(), 0u);
}

} // namespace
} // namespace tkraid::testing
