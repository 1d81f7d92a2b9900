// The health tkraid reads beside the driver's state, through the built tool:
// the listings, `tkraid status`, the monitor's events and metrics agree on
// ok, degraded and failed, and a failed array is offered no rebuild.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/lab_machine.h"

namespace tkraid::testing {
namespace {

using ToolHealth = ToolsTest;

// The events of a JSON Lines event log.
std::vector<nlohmann::json> LoggedEvents(const std::string &path) {
    std::vector<nlohmann::json> events;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            events.push_back(nlohmann::json::parse(line));
        }
    }
    return events;
}

struct HealthCase {
    const char *level;
    int disks;             // disks 0 to disks-1 form the array; one more stays free
    std::vector<int> lose; // slots whose disks are unplugged, or failed with `fail`
    const char *health;
    int statusCode;
    const char *event;  // raised by the monitor's first round, "" for none
    bool fail = false;  // the disks fail every read and write instead of being unplugged
    const char *advice; // for a failed array: what brings the data back
};

TEST_F(ToolHealth, EveryViewReadsTheSameHealth) {
    const char *backup = "no rebuild can bring it back; restore it from a backup";
    const char *plugIt = "no rebuild can replace; plug it back in and the array comes back";
    const char *plugThem = "plug them back in and the array comes back";
    const std::vector<HealthCase> cases = {
        {"raid1", 2, {}, "ok", 0, "", false, ""},
        {"raid1", 2, {1}, "degraded", 1, "DegradedArray", false, ""},
        {"raid1", 2, {1}, "degraded", 1, "DegradedArray", true, ""},
        {"raid0", 2, {1}, "failed", 2, "ArrayFailed", false, plugIt},
        {"raid0", 2, {1}, "failed", 2, "ArrayFailed", true, backup},
        {"jbod", 2, {0}, "failed", 2, "ArrayFailed", false, plugIt},
        {"raid10", 4, {0, 2}, "degraded", 1, "DegradedArray", false, ""},   // one disk of each pair
        {"raid10", 4, {2, 3}, "failed", 2, "ArrayFailed", false, plugThem}, // both of a pair
        {"raid5", 3, {1}, "degraded", 1, "DegradedArray", false, ""},
        {"raid5", 3, {0, 2}, "failed", 2, "ArrayFailed", false, "slots 0 and 2"},
        {"raid5", 3, {0, 2}, "failed", 2, "ArrayFailed", true, backup},
    };
    for (const HealthCase &c : cases) {
        SCOPED_TRACE(fmt::format("{} losing {} slots ({}), {}", c.level, c.lose.size(),
                                 c.fail ? "failed" : "unplugged", c.health));
        LabMachine m(c.disks + 1, "8M");
        ASSERT_TRUE(m.Ok());
        std::string disks;
        for (int d = 0; d < c.disks; ++d) {
            disks += (d ? "," : "") + std::to_string(d);
        }
        const ProcessResult made =
            m.Tool({"create", "vol", "--level", c.level, "--disks", disks, "--yes"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const auto members = m.Json({"arrays", "--json"})["arrays"][0]["members"];
        for (int slot : c.lose) {
            const std::string disk = std::to_string(members[slot].get<int>());
            ASSERT_EQ(m.Lab({c.fail ? "fail" : "unplug", disk}).exitCode, 0);
        }

        const auto listed = m.Json({"arrays", "--json"})["arrays"];
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["health"], c.health);
        EXPECT_EQ(listed[0]["health_reason"].is_null(), c.lose.empty()) << listed[0];
        const std::string table = m.Tool({"arrays"}).out;
        EXPECT_TRUE(Contains(table, "HEALTH")) << table;
        EXPECT_TRUE(Contains(table, std::string("  ") + c.health + "  ")) << table;

        const ProcessResult status = m.Tool({"status"});
        EXPECT_EQ(status.exitCode, c.statusCode) << status.out << status.err;
        EXPECT_TRUE(Contains(status.out, fmt::format("array 0 \"vol\": {} (", c.health)))
            << status.out;
        const ProcessResult statusJson = m.Tool({"status", "--json"});
        EXPECT_EQ(statusJson.exitCode, c.statusCode);
        const auto parsed = nlohmann::json::parse(statusJson.out);
        EXPECT_EQ(parsed["exit_code"], c.statusCode);
        EXPECT_EQ(parsed["arrays"][0]["health"], c.health);

        const std::string log = m.Scratch("events.jsonl"), metrics = m.Scratch("metrics");
        std::filesystem::create_directories(metrics);
        const ProcessResult round = m.Tool({"monitor", "--once", "--no-syslog", "--no-auto-rebuild",
                                            "--event-log", log, "--textfile", metrics});
        EXPECT_EQ(round.exitCode, 0) << round.err;
        std::vector<std::string> names;
        std::string texts;
        for (const auto &e : LoggedEvents(log)) {
            if (e["array"].is_object()) {
                names.push_back(e["event"].get<std::string>());
                texts += e["text"].get<std::string>() + "\n";
            }
        }
        const std::vector<std::string> expected =
            *c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{};
        EXPECT_EQ(names, expected);
        const std::string prom = ReadFile(metrics + "/tkraid.prom");
        EXPECT_TRUE(Contains(prom, fmt::format("tkraid_array_health{{controller=\"0\",array=\"0\","
                                               "name=\"vol\",health=\"{}\"}} 1",
                                               c.health)))
            << prom;

        if (std::string(c.health) == "failed") {
            const ProcessResult rebuild =
                m.Tool({"rebuild", "vol", "--disk", std::to_string(c.disks)});
            EXPECT_EQ(rebuild.exitCode, 1);
            EXPECT_TRUE(Contains(rebuild.err, "has failed (")) << rebuild.err;
            // The table, status, the event and the refusal give the same advice.
            for (const std::string &said : {table, status.out, texts, rebuild.err}) {
                EXPECT_TRUE(Contains(said, c.advice)) << said;
            }
        }
    }
}

// The only current member of a mirror unplugged, the other stale: the data
// is on the unplugged disk, and plugging it back brings the array back.
TEST_F(ToolHealth, AFailedMirrorComesBackWithItsUnpluggedCurrentMember) {
    LabMachine m(3, "8M");
    ASSERT_TRUE(m.Ok());
    ASSERT_EQ(m.Tool({"create", "vol", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    const std::string data = m.Scratch("data.bin");
    std::ofstream(data, std::ios::binary) << Pattern(64 * 1024, 7);
    ASSERT_EQ(m.Lab({"write-array", "vol", data}).exitCode, 0);
    ASSERT_EQ(m.Lab({"plug", "1"}).exitCode, 0);
    ASSERT_EQ(m.Json({"arrays", "--json"})["arrays"][0]["health"], "degraded");
    ASSERT_EQ(m.Lab({"unplug", "0"}).exitCode, 0);

    const ProcessResult failed = m.Tool({"status"});
    EXPECT_EQ(failed.exitCode, 2);
    EXPECT_TRUE(Contains(failed.out, "its data is on the disk missing from slot 0")) << failed.out;
    EXPECT_FALSE(Contains(failed.out, "backup")) << failed.out;

    ASSERT_EQ(m.Lab({"plug", "0"}).exitCode, 0);
    const ProcessResult back = m.Tool({"status"});
    EXPECT_EQ(back.exitCode, 1) << back.out;
    EXPECT_TRUE(Contains(back.out, "`tkraid resync vol`")) << back.out;
    const std::string read = m.Scratch("read.bin");
    ASSERT_EQ(m.Lab({"read-array", "vol", read}).exitCode, 0);
    EXPECT_EQ(ReadFile(read).substr(0, 64 * 1024), Pattern(64 * 1024, 7));
}

// A member that missed a write and came back is stale: the table marks it,
// and the command it names, run as printed, brings it back in step.
TEST_F(ToolHealth, AStaleMemberIsMarkedWithTheCommandThatMendsIt) {
    struct Case {
        const char *level;
        const char *disks;
        int stale; // the disk unplugged while the array is written
        std::vector<std::string> mend;
    };
    for (const Case &c :
         std::vector<Case>{{"raid1", "0,1", 1, {"resync", "vol"}},
                           {"raid5", "0,1,2", 2, {"rebuild", "vol", "--disk", "2"}}}) {
        SCOPED_TRACE(c.level);
        LabMachine m(4, "8M");
        ASSERT_TRUE(m.Ok());
        ASSERT_EQ(
            m.Tool({"create", "vol", "--level", c.level, "--disks", c.disks, "--yes"}).exitCode, 0);
        ASSERT_EQ(m.Lab({"unplug", std::to_string(c.stale)}).exitCode, 0);
        const std::string data = m.Scratch("data.bin");
        std::ofstream(data, std::ios::binary) << Pattern(64 * 1024, 5);
        ASSERT_EQ(m.Lab({"write-array", "vol", data}).exitCode, 0);
        ASSERT_EQ(m.Lab({"plug", std::to_string(c.stale)}).exitCode, 0);

        const auto array = m.Json({"arrays", "--json"})["arrays"][0];
        ASSERT_EQ(array["health"], "degraded") << array;
        EXPECT_TRUE(Contains(array["health_reason"].get<std::string>(), "stale")) << array;
        const std::string table = m.Tool({"arrays"}).out;
        EXPECT_TRUE(Contains(table, std::to_string(c.stale) + "!")) << table;
        EXPECT_TRUE(Contains(table, "! stale")) << table;
        std::string advice = "`tkraid";
        for (const std::string &word : c.mend) {
            advice += " " + word;
        }
        advice += "`";
        EXPECT_TRUE(Contains(table, advice)) << table;
        const ProcessResult status = m.Tool({"status"});
        EXPECT_EQ(status.exitCode, 1);
        EXPECT_TRUE(Contains(status.out, advice)) << status.out;

        const ProcessResult mended = m.Tool(c.mend);
        ASSERT_EQ(mended.exitCode, 0) << mended.err;
        EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"][0]["health"], "ok");
        EXPECT_EQ(m.Tool({"status"}).exitCode, 0);
        // The mended member holds the data: read with another member gone.
        ASSERT_EQ(m.Lab({"unplug", "0"}).exitCode, 0);
        const std::string back = m.Scratch("back.bin");
        ASSERT_EQ(m.Lab({"read-array", "vol", back}).exitCode, 0);
        EXPECT_EQ(ReadFile(back).substr(0, 64 * 1024), Pattern(64 * 1024, 5));
    }
}

// Nothing to read: a machine without a controller is as bad as a failed array.
TEST_F(ToolHealth, StatusOfAMachineWithoutControllersIsCritical) {
    LabMachine m(2, "8M", 1);
    ASSERT_TRUE(m.Ok());
    const ProcessResult none =
        RunProcess(TkraidBinary(), {"--machine", m.Scratch("nothing"), "status"});
    EXPECT_EQ(none.exitCode, 2) << none.err;
    EXPECT_TRUE(Contains(none.err, "no RAID controller found")) << none.err;
    const ProcessResult empty = m.Tool({"status"});
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_TRUE(Contains(empty.out, "No arrays.")) << empty.out;
}

} // namespace
} // namespace tkraid::testing
