// The crash matrix: every long operation runs in a child process that is
// killed with SIGKILL at random instants, then resumed in new processes from
// a freshly read record until it is done. The logical volume and its
// redundancy must come out exactly as without the kills.
//
// TKRAID_CRASH_INSTANTS (default 3) kills that land per operation; TKRAID_CRASH_SEED
// replays a run's instants; TKRAID_CRASH_REPORT names a file that gets one
// line per operation (scripts/crash-matrix.sh prints them as a table);
// TKRAID_CRASH_BIG_CHUNKS=1 runs the loops with "UseBigUnCache" set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "support/reliability_child.h"
#include "support/reliability_machine.h"

namespace tkraid::testing {
namespace {

using Micros = std::chrono::microseconds;

unsigned EnvNumber(const char *name, unsigned fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0'
               ? static_cast<unsigned>(std::strtoul(value, nullptr, 10))
               : fallback;
}

unsigned BaseSeed() {
    static const unsigned seed = EnvNumber("TKRAID_CRASH_SEED", std::random_device{}());
    return seed;
}

struct Tally {
    unsigned trials = 0;
    unsigned killed = 0;      // kills that landed while the work ran
    unsigned missed = 0;      // the child had finished before the kill
    unsigned resumes = 0;     // resumed runs started
    unsigned lost = 0;        // trials whose volume came out wrong
    long long workMicros = 0; // one uninterrupted run
};

class CrashMatrix : public ::testing::TestWithParam<Operation> {
protected:
    void SetUp() override {
        op = GetParam();
        seed = BaseSeed() + static_cast<unsigned>(FindOperation(op.name) - &Operations()[0]);
        std::printf("crash matrix %s: seed %u (TKRAID_CRASH_SEED=%u replays)\n", op.name, seed,
                    BaseSeed());
        if (EnvNumber("TKRAID_CRASH_BIG_CHUNKS", 0) != 0) {
            UseBigChunks(templ);
        }
        std::string error;
        ASSERT_TRUE(Prepare(op, templ, &prepared, &error)) << error;
    }

    // Starts a run; when `kill` is set, kills it at a random instant of its
    // work. Returns its exit code, -1 when the kill landed.
    int Run(int resume, bool kill) {
        Child child(TKRAID_CRASH_CHILD, op, prepared, resume);
        if (!child.WaitReady()) {
            return child.Wait();
        }
        if (!kill) {
            return child.Wait();
        }
        const long long instant =
            std::uniform_int_distribution<long long>(0, killRange.count())(random);
        kills += (kills.empty() ? "killed at " : ", resume killed at ") + std::to_string(instant) +
                 " us";
        const int code = child.KillAfter(Micros(instant));
        // A whole run that ended before its instant shows the work can be
        // quicker than the first run, which a loaded machine may have slowed:
        // later instants are drawn within that shorter time.
        if (resume == 0 && child.WorkTime().count() >= 0) {
            killRange = std::min(killRange, child.WorkTime());
        }
        return code;
    }

    void Report(const Tally &t) const {
        std::printf("crash matrix %s: %u trials, %u kills landed, %u after the end, %u resumes, "
                    "%u lost, one run %lld us, last instants within %lld us\n",
                    op.name, t.trials, t.killed, t.missed, t.resumes, t.lost, t.workMicros,
                    static_cast<long long>(killRange.count()));
        if (const char *path = std::getenv("TKRAID_CRASH_REPORT")) {
            std::ofstream(path, std::ios::app)
                << op.name << ' ' << t.trials << ' ' << t.killed << ' ' << t.missed << ' '
                << t.resumes << ' ' << t.lost << ' ' << t.workMicros << ' ' << seed << '\n';
        }
    }

    Operation op{};
    unsigned seed = 0;
    std::mt19937 random;
    Micros killRange{0}; // kill instants are drawn from [0, killRange]
    std::string kills;   // the instants of the trial's kills, for its failures
    MachineFixture templ{kDisks, kDiskSectors};
    Prepared prepared;
};

TEST_P(CrashMatrix, KilledAndResumedWithoutLoss) {
    Tally t;
    {
        // One run without a kill: the scenario works, and how long it takes.
        MachineFixture trial(MachineFixture::CopyOf{templ});
        trial.Activate();
        Child child(TKRAID_CRASH_CHILD, op, prepared, 0);
        ASSERT_TRUE(child.WaitReady());
        ASSERT_TRUE(child.WaitWorkDone());
        killRange = child.WorkTime();
        t.workMicros = killRange.count();
        ASSERT_EQ(0, child.Wait());
        ASSERT_EQ("", Verify(op, trial, prepared));
    }
    random.seed(seed);
    const unsigned instants = EnvNumber("TKRAID_CRASH_INSTANTS", 3);
    // Trials go on until that many kills landed during the work; a kill that
    // comes after the run's end does not count.
    for (unsigned i = 0; t.killed < instants && i < 3 * instants + 3; ++i) {
        MachineFixture trial(MachineFixture::CopyOf{templ});
        trial.Activate();
        ++t.trials;
        kills.clear();
        int code = Run(0, true);
        // Every failure names the seed, the trial and the instants of its kills.
        const auto where = [&] {
            return "seed " + std::to_string(seed) + ", trial " + std::to_string(i) + ", " + kills;
        };
        (code < 0 ? t.killed : t.missed) += 1;
        ASSERT_LE(code, 0) << op.name << ": the run failed, " << where();
        // Resumed until done; the first resume is killed again half the time.
        for (int round = 1; code != 0; ++round) {
            ASSERT_LE(round, 4) << op.name << " does not finish, " << where();
            std::string const before = DescribeArray();
            const int resume = ResumeFlag(op);
            if (resume < 0) {
                break; // killed after the work's end, before the process ended
            }
            const bool again = round == 1 && random() % 2 == 0;
            ++t.resumes;
            code = Run(resume, again);
            if (again) {
                (code < 0 ? t.killed : t.missed) += 1;
            }
            ASSERT_LE(code, 0) << op.name << " resume " << round << " failed, " << where()
                               << ", resume flag " << resume << " from " << before << ", now "
                               << DescribeArray();
        }
        std::string const wrong = Verify(op, trial, prepared);
        t.lost += wrong.empty() ? 0 : 1;
        EXPECT_EQ("", wrong) << op.name << " lost data, " << where() << "; the array "
                             << DescribeArray();
    }
    Report(t);
    EXPECT_GE(t.killed, instants) << "too few kills landed during the work";
}

std::string Name(const ::testing::TestParamInfo<Operation> &param) {
    std::string name = param.param.name;
    for (char &c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashMatrix, ::testing::ValuesIn(Operations()), Name);

} // namespace
} // namespace tkraid::testing
