// Injected faults during the long operations: a block command that fails
// once (tkraid-lab fault) and a disk that fails under a rebuild (tkraid-lab
// fail). The operation must report the failure, send nothing after it, and a
// resumed run must complete with the data intact.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/commands.h"
#include "support/reliability_machine.h"
#include "support/tool_process.h"

namespace tkraid::testing {
namespace {

using tkraid::GetU32;

struct Sent {
    uint32_t code;
    bool ok;
    uint8_t sourceSlot; // first payload byte after the array id
};

std::vector<Sent> gSent;
std::function<void()> gBeforeCommand;

bool RecordingTransport(ControllerHandle handle, uint8_t *buffer, uint32_t length) {
    if (gBeforeCommand) {
        gBeforeCommand();
    }
    const uint32_t code = GetU32(buffer + 16);
    const bool ok = tkraid::SendToDevice(handle, buffer, length);
    gSent.push_back({code, ok, buffer[29]});
    return ok;
}

bool IsBlockCommand(uint32_t code) {
    return code == tkraid::kCodeCopyMemberBlocks || code == tkraid::kCodeRebuildParityBlocks ||
           code == tkraid::kCodeMigrateParityBlocks || code == tkraid::kCodeInitParityBlocks;
}

tkraid::testing::ProcessResult Lab(const MachineFixture &m, std::vector<std::string> args) {
    args.insert(args.begin(), {"--machine", m.Dir()});
    return tkraid::testing::RunProcess(tkraid::testing::TkraidLabBinary(), args);
}

class FaultTest : public ::testing::Test {
protected:
    void TearDown() override {
        tkraid::SetTransportForTesting(nullptr);
        gBeforeCommand = nullptr;
        gSent.clear();
    }
    void Prepare(const char *name) {
        op = *FindOperation(name);
        std::string error;
        ASSERT_TRUE(tkraid::testing::Prepare(op, machine, &prepared, &error)) << error;
    }
    int RunRecorded(int resume) {
        gSent.clear();
        tkraid::SetTransportForTesting(&RecordingTransport);
        const int result = RunWork(op, prepared, nullptr, resume);
        tkraid::SetTransportForTesting(nullptr);
        return result;
    }
    // Resumed from a fresh record until done, then checked.
    void ExpectResumedIntact() {
        for (int round = 0; round < 3; ++round) {
            const int resume = ResumeFlag(op);
            if (resume < 0) {
                break;
            }
            ASSERT_TRUE(Completed(op, RunWork(op, prepared, nullptr, resume)))
                << "resume " << resume << " from " << DescribeArray();
        }
        EXPECT_EQ("", Verify(op, machine, prepared));
    }

    MachineFixture machine{kDisks, kDiskSectors};
    Operation op{};
    Prepared prepared;
};

struct Fault {
    const char *operation;
    const char *command;
    uint32_t code;
    uint32_t after;
};

class BlockCommandFault : public FaultTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(BlockCommandFault, FailsAtOnceAndResumesIntact) {
    const Fault f = GetParam();
    Prepare(f.operation);
    const auto armed = Lab(machine, {"fault", f.command, "--after", std::to_string(f.after)});
    ASSERT_EQ(0, armed.exitCode) << armed.err;

    const int result = RunRecorded(0);
    EXPECT_FALSE(Completed(op, result)) << result;
    EXPECT_EQ(op.work == Work::Resync ? -1 : 0, result);

    // The first failure is the armed one; after it nothing at all is sent,
    // except that a RAID 10 mirror phase goes on with its other pairs.
    size_t failed = gSent.size();
    uint32_t seen = 0;
    for (size_t i = 0; i < gSent.size() && failed == gSent.size(); ++i) {
        seen += gSent[i].code == f.code ? 1 : 0;
        if (!gSent[i].ok) {
            failed = i;
        }
    }
    ASSERT_LT(failed, gSent.size()) << "no command failed";
    EXPECT_EQ(f.code, gSent[failed].code);
    EXPECT_EQ(f.after + 1, seen);
    for (size_t i = failed + 1; i < gSent.size(); ++i) {
        const bool otherPair = op.raidType == TKRAID_TYPE_RAID10 && IsBlockCommand(gSent[i].code) &&
                               gSent[i].sourceSlot != gSent[failed].sourceSlot;
        EXPECT_TRUE(otherPair) << "command " << std::hex << gSent[i].code
                               << " sent after the fault";
    }
    ExpectResumedIntact();
}

// Each block command, failing early and late in the operations that send it.
const Fault kFaults[] = {
    {"create-raid0", "CopyMemberBlocks", tkraid::kCodeCopyMemberBlocks, 37},
    {"create-raid1", "CopyMemberBlocks", tkraid::kCodeCopyMemberBlocks, 0},
    {"create-raid1", "TkbApCopyMemberBlocks", tkraid::kCodeCopyMemberBlocks, 200},
    {"create-raid10", "CopyMemberBlocks", tkraid::kCodeCopyMemberBlocks, 50},
    {"create-raid10", "CopyMemberBlocks", tkraid::kCodeCopyMemberBlocks, 300}, // mirror phase
    {"create-raid5", "MigrateParityBlocks", tkraid::kCodeMigrateParityBlocks, 30},
    {"create-raid5", "InitParityBlocks", tkraid::kCodeInitParityBlocks, 40},
    {"rebuild-raid1", "CopyMemberBlocks", tkraid::kCodeCopyMemberBlocks, 100},
    {"rebuild-raid10", "CopyMemberBlocks", tkraid::kCodeCopyMemberBlocks, 10},
    {"resync-raid1", "CopyMemberBlocks", tkraid::kCodeCopyMemberBlocks, 120},
    {"resync-raid10", "CopyMemberBlocks", tkraid::kCodeCopyMemberBlocks, 1},
    {"init-raid5", "InitParityBlocks", tkraid::kCodeInitParityBlocks, 0},
    {"init-raid5", "InitParityBlocks", tkraid::kCodeInitParityBlocks, 150},
    {"rebuild-raid5", "RebuildParityBlocks", tkraid::kCodeRebuildParityBlocks, 0},
    {"rebuild-raid5", "RebuildParityBlocks", tkraid::kCodeRebuildParityBlocks, 60},
};

std::string FaultName(const ::testing::TestParamInfo<Fault> &param) {
    std::string name = std::string(param.param.operation) + "_" + param.param.command + "_" +
                       std::to_string(param.param.after);
    for (char &c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Commands, BlockCommandFault, ::testing::ValuesIn(kFaults), FaultName);

// Fault: when the closing TkbApSetArrayTaskState fails once, the operation
// still reports success, and the TkbApFinishArrayTask after it clears the
// task: the array stays rebuilding (4), migrating (5) or initialising (6)
// for good, with no task left that a resumed run could finish. Either the
// run must report the failure and a resumed run finish the array, or the
// array must end normal.
class ClosingFault : public FaultTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ClosingFault, LeavesNoArrayStuckInItsTask) {
    Prepare(GetParam());
    const auto armed = Lab(machine, {"fault", "SetArrayTaskState", "--after", "0"});
    ASSERT_EQ(0, armed.exitCode) << armed.err;
    if (!Completed(op, RunWork(op, prepared, nullptr, 0))) {
        ExpectResumedIntact();
        return;
    }
    EXPECT_EQ("", Verify(op, machine, prepared)) << "reported done";
}

INSTANTIATE_TEST_SUITE_P(Operations, ClosingFault,
                         ::testing::Values("create-raid1", "rebuild-raid1", "init-raid5"),
                         [](const auto &param) {
                             std::string name = param.param;
                             for (char &c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

// The new disk fails part-way through a rebuild: the run reports it, the
// array stays critical, and the survivors still hold the volume.
class DiskFailure : public FaultTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(DiskFailure, DuringARebuildLeavesTheArrayCriticalAndTheSurvivorIntact) {
    Prepare(GetParam());
    int copies = 0;
    gBeforeCommand = [&] {
        bool const block = !gSent.empty() && IsBlockCommand(gSent.back().code);
        if (block && ++copies == 60) {
            auto const failed = Lab(machine, {"fail", std::to_string(prepared.target)});
            ASSERT_EQ(0, failed.exitCode) << failed.err;
        }
    };
    EXPECT_EQ(0, RunRecorded(0));
    DiskArrayInfo a{};
    ASSERT_TRUE(FreshArray(&a));
    EXPECT_EQ(3, a.State) << DescribeArray();
    for (const Sent &s : gSent) {
        EXPECT_NE(tkraid::kCodeSetArrayTaskState, s.code) << "the rebuild was declared done";
    }
    // The volume, read from the survivors alone.
    for (int slot = 0; slot < a.MemberCount; ++slot) {
        if (a.MemberDiskIds[slot] == prepared.target) {
            a.MemberDiskIds[slot] = static_cast<uint8_t>(prepared.source);
        }
    }
    const uint32_t unit = op.raidType == TKRAID_TYPE_RAID1 ? 128u : 2u << op.blockCode;
    for (uint64_t c = 0; c * unit * 512 < prepared.expected.size(); ++c) {
        const Place p = ChunkPlace(op.raidType, a.MemberCount, c, unit);
        const auto from = prepared.expected.begin() + static_cast<std::ptrdiff_t>(c * unit * 512);
        const std::vector<uint8_t> want(from, from + static_cast<std::ptrdiff_t>(unit) * 512);
        int slot = p.slot;
        if (a.MemberDiskIds[slot] == 0xFF) {
            slot ^= 1; // the partner of a slot without a disk
        }
        ASSERT_EQ(want, machine.Read(a.MemberDiskIds[slot], p.offset, unit)) << "chunk " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Rebuilds, DiskFailure,
                         ::testing::Values("rebuild-raid1", "rebuild-raid10"),
                         [](const auto &param) {
                             std::string name = param.param;
                             return name.substr(8);
                         });

} // namespace
} // namespace tkraid::testing
