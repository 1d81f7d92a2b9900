// The tool's own files through the built tkraid: many writers of the hot
// spares at once, files that would hang or crash a reader, a damaged event
// log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "support/lab_machine.h"

namespace tkraid::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char *kPersonsText = "# kept by hand: do not lose me\n"
                                     "[notify]\n"
                                     "mail = \"ops@example.org\"\n";

// tkraid on the machine, ended by `timeout` if it hangs (exit code 124).
ProcessResult ToolWithin(const LabMachine &m, const std::vector<std::string> &args) {
    std::vector<std::string> all{"20", TkraidBinary(), "--machine", m.Dir()};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess("/usr/bin/timeout", all, m.OwnFiles({}));
}

// Runs the commands at the same moment and returns their exit codes.
std::vector<int> AllAtOnce(const LabMachine &m, const std::vector<std::vector<std::string>> &runs) {
    std::vector<Background> started;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::vector<std::string> all{"--machine", m.Dir()};
        all.insert(all.end(), runs[i].begin(), runs[i].end());
        started.push_back(StartProcess(
            TkraidBinary(), all, m.Scratch("run-" + std::to_string(i) + ".out"), m.OwnFiles({})));
    }
    std::vector<int> codes;
    for (const Background &b : started) {
        codes.push_back(WaitProcess(b));
        EXPECT_EQ(codes.back(), 0) << ReadFile(b.outPath);
    }
    return codes;
}

class ToolFiles : public ToolsTest {};

TEST_F(ToolFiles, SixteenSpareWritersAtOnceLoseNothing) {
    const LabMachine m(8, "4M", 2);
    ASSERT_TRUE(m.Ok());
    // The machine's shared state is made by its first user, before the race.
    ASSERT_EQ(m.Tool({"disks"}).exitCode, 0);
    const std::string config = m.Scratch("tkraid.toml");
    std::ofstream(config) << kPersonsText;
    std::vector<std::vector<std::string>> adds, removes;
    for (int c = 0; c < 2; ++c) {
        for (int d = 0; d < 8; ++d) {
            adds.push_back({"--controller", std::to_string(c), "spare", "add", std::to_string(d)});
            removes.push_back(
                {"--controller", std::to_string(c), "spare", "remove", std::to_string(d)});
        }
    }
    AllAtOnce(m, adds);
    const nlohmann::json listed = m.Json({"spare", "list", "--json"})["spares"];
    EXPECT_EQ(listed.size(), 16u) << listed;
    EXPECT_TRUE(Contains(ReadFile(config), kPersonsText)) << ReadFile(config);

    AllAtOnce(m, removes);
    EXPECT_TRUE(m.Json({"spare", "list", "--json"})["spares"].empty());
    EXPECT_EQ(ReadFile(config).find(kPersonsText), 0u) << ReadFile(config);
}

// A FIFO where a file should be waits for ever for a writer or reader; a
// 200 000-part dotted key runs a recursive parser out of stack. Both are
// refused with a message, and the monitor goes on with its rounds.
TEST_F(ToolFiles, FilesThatWouldHangOrCrashAreRefused) {
    const LabMachine m(2, "4M");
    ASSERT_TRUE(m.Ok());
    const std::string fifo = m.Scratch("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string deep = "a";
    for (int i = 0; i < 200000; ++i) {
        deep += ".a";
    }
    std::ofstream(m.Scratch("deep.toml")) << deep << " = 1\n";
    const std::string logged = m.Scratch("events.jsonl");
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char *said;
    } cases[] = {
        {{"--config", fifo, "spare", "list"}, 1, "is not a regular file"},
        {{"--config", m.Scratch("deep.toml"), "spare", "list"}, 1, "nested more than"},
        {{"events", "--event-log", fifo}, 1, "is not a regular file"},
        {{"monitor", "--once", "--no-syslog", "--event-log", fifo}, 0, "is not a regular file"},
        {{"--config", m.Scratch("deep.toml"), "monitor", "--once", "--no-syslog", "--event-log",
          logged},
         0,
         "nested more than"},
    };
    for (const auto &c : cases) {
        const ProcessResult r = ToolWithin(m, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1] << " " << c.args[2] << r.err;
        EXPECT_TRUE(Contains(r.err, c.said)) << r.err;
    }
}

// A damaged line is named, and the exit code says the log was not read whole.
TEST_F(ToolFiles, EventsReportsDamagedLines) {
    const LabMachine m(2, "4M");
    ASSERT_TRUE(m.Ok());
    const std::string log = m.Scratch("events.jsonl");
    ASSERT_EQ(ToolWithin(m, {"monitor", "--once", "--no-syslog", "--event-log", log}).exitCode, 0);
    ASSERT_EQ(m.Lab({"unplug", "1"}).exitCode, 0);
    std::ofstream(log, std::ios::app) << "{\"schema\":1,\"event\":\"Degr\n";
    ASSERT_EQ(ToolWithin(m, {"monitor", "--once", "--no-syslog", "--event-log", log}).exitCode, 0);
    const ProcessResult r = ToolWithin(m, {"events", "--event-log", log});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "is damaged, not an event: {\"schema\":1,\"event\":\"Degr"))
        << r.err;
    EXPECT_TRUE(Contains(r.out, "BusChanged")) << r.out;
}

} // namespace
} // namespace tkraid::testing
