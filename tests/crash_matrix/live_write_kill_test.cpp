// Writers killed in the middle of a write to a redundant array's volume
// (tkraid-lab write-array, SIGKILL at a random instant): the copies on the
// member images either agree, or the array says so (a mirror needs a resync,
// a RAID 5 its parity initialised), and once tkraid has done that they agree.
// The volume holds, sector by sector, the old data or the new.
//
// TKRAID_CRASH_SEED replays a run's instants.
#include "support/lab_machine.h"
#include "support/tool_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace tkraid::testing {
namespace {

using namespace std::chrono_literals;

struct Level {
    const char *name;
    const char *level;
    const char *disks;
    const char *repair;  // what makes the copies agree again: "resync" or "init"
    const char *flagged; // the state an interrupted write leaves
};

void PrintTo(const Level &level, std::ostream *out) {
    *out << level.name;
}

unsigned Seed() {
    const char *given = std::getenv("TKRAID_CRASH_SEED");
    static const unsigned seed = given != nullptr && *given != '\0'
                                     ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                     : std::random_device{}();
    return seed;
}

class KilledWriter : public ::testing::TestWithParam<Level> {
protected:
    void SetUp() override {
        if (!ToolsBuilt()) {
            GTEST_SKIP() << ToolsTest::kToolsMissing;
        }
        ASSERT_TRUE(m.Ok());
        const ProcessResult made = m.Tool(
            {"create", "r", "--level", GetParam().level, "--disks", GetParam().disks, "--yes"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }

    nlohmann::json Array() {
        const nlohmann::json listing = m.Json({"arrays", "--json"});
        return listing["arrays"].at(0);
    }

    std::string File(const std::string &name, const std::string &bytes) {
        const std::string path = m.Scratch(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Runs write-array of `path`, killed after `delay`; true when the kill
    // landed before it ended.
    bool WriteKilled(const std::string &path, std::chrono::microseconds delay) {
        const Background writer =
            StartProcess(TkraidLabBinary(), {"--machine", m.Dir(), "write-array", "r", path},
                         m.Scratch("writer.out"));
        std::this_thread::sleep_for(delay);
        ::kill(writer.pid, SIGKILL);
        return WaitProcess(writer) < 0;
    }

    static constexpr size_t kBytes = 12 << 20;
    LabMachine m{4, "16M"};
};

TEST_P(KilledWriter, LeavesCopiesInStepOrMarked) {
    const Level &level = GetParam();
    std::string old = Pattern(kBytes, 1);
    ASSERT_EQ(m.Lab({"write-array", "r", File("old", old)}).exitCode, 0);
    // A whole write and one of a sector, timed: the kills land between the
    // end of the writer's start and the end of its writes.
    const auto timed = [&](const std::string &path) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m.Lab({"write-array", "r", path}).exitCode, 0);
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
    };
    const auto startup = timed(File("sector", old.substr(0, 512)));
    const auto whole = timed(File("old", old));
    std::mt19937 random(Seed());
    std::printf("killed writer %s: seed %u (TKRAID_CRASH_SEED replays), one write %lld us, "
                "started in %lld us\n",
                level.name, Seed(), static_cast<long long>(whole.count()),
                static_cast<long long>(startup.count()));
    int landed = 0, flagged = 0;
    for (int round = 0; round < 32 && landed < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(Seed()));
        const std::string fresh = Pattern(kBytes, static_cast<unsigned>(round + 2));
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long long>(
            startup.count(), std::max(startup, whole).count())(random));
        landed += WriteKilled(File("new", fresh), delay) ? 1 : 0;

        nlohmann::json array = Array();
        if (array["state_name"] != "normal") {
            ++flagged;
            EXPECT_EQ(array["state_name"], level.flagged) << array.dump();
            const ProcessResult repair =
                level.repair == std::string("init") ? m.Tool({"init", "r"}) : m.Tool({"resync"});
            ASSERT_EQ(repair.exitCode, 0) << repair.out << repair.err;
            array = Array();
            EXPECT_EQ(array["state_name"], "normal");
        }
        ASSERT_EQ(CopiesInStep(m, array), "") << "after a kill " << delay.count() << " us in";

        const ProcessResult read = m.Lab({"read-array", "r", m.Scratch("back")});
        ASSERT_EQ(read.exitCode, 0) << read.err;
        const std::string back = ReadFile(m.Scratch("back")).substr(0, kBytes);
        for (size_t at = 0; at < kBytes; at += 512) {
            const std::string sector = back.substr(at, 512);
            ASSERT_TRUE(sector == old.substr(at, 512) || sector == fresh.substr(at, 512))
                << "sector " << at / 512 << " is neither the old data nor the new";
        }
        old = back;
    }
    std::printf("killed writer %s: %d kills landed, %d left the array marked\n", level.name, landed,
                flagged);
    EXPECT_GT(landed, 0);
}

const Level kLevels[] = {
    {"raid1", "raid1", "0,1", "resync", "needs resync"},
    {"raid10", "raid10", "0,1,2,3", "resync", "needs resync"},
    {"raid5", "raid5", "0,1,2", "init", "initialising"},
};

INSTANTIATE_TEST_SUITE_P(Levels, KilledWriter, ::testing::ValuesIn(kLevels),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
} // namespace tkraid::testing
