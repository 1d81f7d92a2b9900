// Two faults in a row on every redundant level, through tkraid and tkraid-lab
// as an administrator meets them: members unplugged and plugged back, writes
// while they are out, rebuilds, resyncs. Each row ends with checks of what
// the array reports against what it holds: the volume read byte for byte
// against the data last written, and for an array called normal, every copy
// in step on the member images (mirror copies equal, RAID 5 members XOR to
// zero over the member length).
#include "support/lab_machine.h"
#include "support/tool_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace tkraid::testing {
namespace {

struct Row {
    const char *name;
    std::vector<std::string> steps;
};

// How a row shows in test names.
void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

std::vector<std::string> Words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

class DoubleFault : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!ToolsBuilt()) {
            GTEST_SKIP() << ToolsTest::kToolsMissing;
        }
        ASSERT_TRUE(machine.Ok());
        for (const char *set : {"A", "B", "C"}) {
            data[set] = Pattern(kDataBytes, static_cast<unsigned>(set[0]));
            std::ofstream(machine.Scratch(set), std::ios::binary) << data[set];
        }
    }

    void Run(const std::string &step);
    void Check(const std::string &name, const std::string &state, bool readable);
    nlohmann::json ArrayJson(const std::string &name);

    static constexpr size_t kDataBytes = 1 << 20;
    LabMachine machine{6, "2M"};
    std::map<std::string, std::string> data;      // by set name
    std::map<std::string, std::string> reference; // by array: the set it must hold
};

nlohmann::json DoubleFault::ArrayJson(const std::string &name) {
    const nlohmann::json listing = machine.Json({"arrays", "--json"});
    for (const auto &a : listing["arrays"]) {
        if (a["name"] == name) {
            return a;
        }
    }
    ADD_FAILURE() << "no array " << name;
    return {};
}

// The state tkraid reports for the array, and what its volume gives.
void DoubleFault::Check(const std::string &name, const std::string &state, bool readable) {
    const nlohmann::json array = ArrayJson(name);
    EXPECT_EQ(array["state_name"], state) << array.dump();
    const std::string out = machine.Scratch("read");
    const ProcessResult read = machine.Lab({"read-array", name, out});
    if (!readable) {
        EXPECT_NE(read.exitCode, 0) << "the volume of " << name << " reads";
        return;
    }
    ASSERT_EQ(read.exitCode, 0) << read.err;
    const std::string back = ReadFile(out).substr(0, kDataBytes);
    const std::string &want = data[reference[name]];
    size_t at = 0;
    while (at < want.size() && back[at] == want[at]) {
        ++at;
    }
    EXPECT_EQ(at, want.size()) << name << " differs from " << reference[name] << " at byte " << at;
    if (state == "normal") {
        EXPECT_EQ(CopiesInStep(machine, array), "") << name << " is called normal";
    }
}

// One step of a row:
//   create NAME LEVEL D,D..    write NAME SET     unplug D | plug D | arrays
//   rebuild NAME D             rebuild! NAME D    (must be refused)
//   former D NAME              (disk D is free and shown as a former member of NAME)
//   resync                     resync NAME --from D     trust NAME SET
//   spare D                    monitor            (one round of the monitor)
//   check NAME STATE readable|unreadable
void DoubleFault::Run(const std::string &step) {
    SCOPED_TRACE(step);
    const std::vector<std::string> w = Words(step);
    const std::string &verb = w[0];
    ProcessResult r;
    if (verb == "create") {
        r = machine.Tool({"create", w[1], "--level", w[2], "--disks", w[3], "--yes"});
        reference[w[1]] = "";
    } else if (verb == "write") {
        r = machine.Lab({"write-array", w[1], machine.Scratch(w[2])});
        reference[w[1]] = w[2];
    } else if (verb == "unplug" || verb == "plug" || verb == "arrays") {
        r = verb == "arrays" ? machine.Tool({"arrays"}) : machine.Lab({verb, w[1]});
    } else if (verb == "rebuild" || verb == "rebuild!") {
        r = machine.Tool({"rebuild", w[1], "--disk", w[2]});
        if (verb == "rebuild!") {
            EXPECT_NE(r.exitCode, 0) << "rebuild was not refused:\n" << r.out;
            return;
        }
    } else if (verb == "spare") {
        r = machine.Tool({"spare", "add", w[1]});
    } else if (verb == "monitor") {
        r = machine.Tool({"monitor", "--once"});
    } else if (verb == "resync") {
        std::vector<std::string> args(w.begin(), w.end());
        r = machine.Tool(args);
    } else if (verb == "former") {
        const nlohmann::json listing = machine.Json({"disks", "--json"});
        for (const auto &disk : listing["disks"]) {
            if (disk["id"] == std::stoi(w[1])) {
                EXPECT_EQ(disk["former_member_of"], w[2]) << disk.dump();
                EXPECT_EQ(disk["available"], true) << disk.dump();
                return;
            }
        }
        ADD_FAILURE() << "no disk " << w[1];
        return;
    } else if (verb == "trust") {
        reference[w[1]] = w[2];
        return;
    } else if (verb == "check") {
        Check(w[1], w[2], w[3] == "readable");
        return;
    } else {
        FAIL() << "unknown step";
    }
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_P(DoubleFault, ReportedStateMatchesTheData) {
    for (const std::string &step : GetParam().steps) {
        Run(step);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Disks 0-5. tkraid puts RAID 10 disks 0,1,2,3 in slots 0,2,1,3: the pairs are
// disks 0+2 and 1+3.
const Row kRows[] = {
    {"raid1_member_back_stale_resynced",
     {"create r raid1 0,1", "write r A", "unplug 1", "write r B", "plug 1",
      "check r critical readable", "resync", "check r normal readable"}},
    {"raid10_member_back_stale_resynced",
     {"create r raid10 0,1,2,3", "write r A", "unplug 3", "write r B", "plug 3", "resync",
      "check r normal readable"}},
    {"raid5_member_back_stale_resynced",
     {"create r raid5 0,1,2", "write r A", "unplug 1", "write r B", "plug 1", "resync",
      "check r normal readable"}},
    // The only current member out after a stale one came back: nothing to
    // rebuild from.
    {"raid1_stale_member_and_current_out_rebuild_refused",
     {"create r raid1 0,1", "write r A", "unplug 1", "write r B", "plug 1", "arrays", "unplug 0",
      "rebuild! r 2", "check r critical unreadable"}},
    // A member that comes back only while the current one is out cannot be
    // told from a current one: it serves what it holds. Once the other is
    // back, the copy written last wins.
    {"raid1_member_back_unseen_then_the_written_copy_back",
     {"create r raid1 0,1", "write r A", "unplug 1", "write r B", "plug 1", "unplug 0", "trust r A",
      "check r critical readable", "plug 0", "trust r B", "check r critical readable", "resync",
      "check r normal readable"}},
    {"raid5_rebuild_from_a_stale_member_refused",
     {"create r raid5 0,1,2", "write r A", "unplug 2", "write r B", "plug 2", "arrays", "unplug 1",
      "rebuild! r 3", "check r critical unreadable"}},
    {"raid10_pair_lost_rebuild_refused",
     {"create r raid10 0,1,2,3", "write r A", "unplug 3", "write r B", "plug 3", "arrays",
      "unplug 1", "rebuild! r 4", "check r critical unreadable"}},
    // A rebuild of one pair leaves the other pair's stale member stale.
    {"raid10_rebuild_of_one_pair_keeps_the_other_stale",
     {"create r raid10 0,1,2,3", "write r A", "unplug 3", "write r B", "plug 3", "arrays",
      "unplug 2", "rebuild r 4", "check r critical readable", "resync", "check r normal readable",
      "unplug 1", "check r critical readable"}},
    // The monitor rebuilds onto a spare from current members only.
    {"raid1_rebuilt_onto_a_spare_by_the_monitor",
     {"create r raid1 0,1", "write r A", "unplug 1", "write r B", "spare 2", "monitor",
      "check r normal readable"}},
    {"raid5_not_rebuilt_onto_a_spare_from_a_stale_member",
     {"create r raid5 0,1,2", "write r A", "unplug 2", "write r B", "plug 2", "arrays", "unplug 1",
      "spare 3", "monitor", "check r critical unreadable"}},
    // The only current copy left briefly and came back unchanged.
    {"raid1_only_current_copy_back",
     {"create r raid1 0,1", "write r A", "unplug 1", "arrays", "plug 1", "arrays", "unplug 0",
      "arrays", "plug 0", "check r critical readable", "resync", "check r normal readable"}},
    {"raid10_only_current_copy_of_a_pair_back",
     {"create r raid10 0,1,2,3", "write r A", "unplug 2", "arrays", "plug 2", "arrays", "unplug 0",
      "arrays", "plug 0", "check r critical readable", "resync", "check r normal readable"}},
    {"raid5_member_back_after_the_array_failed",
     {"create r raid5 0,1,2", "write r A", "unplug 2", "arrays", "plug 2", "arrays", "unplug 1",
      "arrays", "plug 1", "check r critical readable", "resync", "check r normal readable"}},
    // The administrator chooses which copy to trust.
    {"raid1_resync_from_the_stale_copy",
     {"create r raid1 0,1", "write r A", "unplug 1", "write r B", "plug 1", "resync r --from 1",
      "trust r A", "check r normal readable"}},
    // A member replaced in a rebuild and plugged back is free for a new array
    // and for a rebuild, whatever the generation of the record it holds.
    {"former_member_joins_a_new_array",
     {"create m raid1 1,2", "write m A", "unplug 1", "arrays", "rebuild m 0", "plug 1",
      "former 1 m", "create n raid1 1,3", "write n B", "check n normal readable",
      "check m normal readable"}},
    {"former_member_of_a_long_lived_array_takes_a_rebuild",
     {"create x raid1 3,4", "unplug 3", "arrays", "rebuild x 5", "plug 3", "unplug 4", "arrays",
      "rebuild x 3", "plug 4", "former 4 x", "create r raid1 0,1", "write r A", "unplug 1",
      "arrays", "rebuild r 4", "check r normal readable"}},
};

INSTANTIATE_TEST_SUITE_P(Orders, DoubleFault, ::testing::ValuesIn(kRows),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
} // namespace tkraid::testing
