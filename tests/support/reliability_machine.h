// The long operations of the library as repeatable scenarios on a scratch
// emulated machine, for the reliability tests (crash matrix, injected faults,
// concurrent clients). Each scenario prepares an array whose work is not yet
// done, runs the work through the public API, and checks the result against
// member images read straight from the disk files, with the layouts worked out
// here rather than by the emulator.
//
// Nothing here uses gtest assertions: the same code runs in the crash child.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "TKRaidAPI.h"
#include "support/machine_fixture.h"

namespace tkraid::testing {

// The scenarios' machines: MachineFixture(kDisks, kDiskSectors).
constexpr uint32_t kDiskSectors = 8192; // 4 MiB disks
constexpr int kDisks = 5;               // enough for a RAID 10 and a spare
constexpr char kArrayName[] = "CRASH";

enum class Work { CreateFromDisk, Rebuild, Resync, Init };

struct Operation {
    const char *name; // "create-raid1", ...
    Work work;
    uint8_t raidType;
    int members;
    uint8_t blockCode;
};

// How a test parameter shows: by name, so that test names do not carry the
// struct's bytes (a pointer and padding) and stay the same from build to build.
inline void PrintTo(const Operation &op, std::ostream *out) {
    *out << op.name;
}

// Every long operation, in table order.
const std::vector<Operation> &Operations();
const Operation *FindOperation(const std::string &name);

// "UseBigUnCache" = 1 in the machine's registry: the long loops move 256
// (copy) and 128 (parity) sectors per command instead of 32.
void UseBigChunks(const MachineFixture &m);
// What a scenario's work needs besides the array record, and what it must
// leave in the logical volume.
struct Prepared {
    int source = -1; // rebuild/resync: disk copied from (RAID 5 rebuild: the new disk)
    int target = -1; // rebuild/resync: disk copied onto
    std::vector<uint8_t> expected; // the volume's first expected.size()/512 sectors
};

// Sets up the array of `op` on the active machine `m`, with the work still
// to do. False with a reason.
bool Prepare(const Operation &op, MachineFixture &m, Prepared *prepared, std::string *error);

// Runs the work once on a freshly read record: the export's own result
// (1/0 for the follow-ups, ArrayId/-1 for the resynchronisation). -100 when
// no controller or array was found.
int RunWork(const Operation &op, const Prepared &prepared, const char *windowTitle, int resume);

// The TaskKind the driver shows while the work of `op` is under way.
uint8_t TaskKindOf(const Operation &op);

// How a caller carries on after an interruption, from a freshly read record:
// 1 resume (the record shows the operation's task), 0 start again (the task
// never began but the array still needs the work), -1 nothing left to do.
int ResumeFlag(const Operation &op);

// The array's state and task positions as one line, for messages.
std::string DescribeArray();

// True when RunWork's result means the work ran to its end.
bool Completed(const Operation &op, int result);

// The array named kArrayName on the active machine's controller, read now.
bool FreshArray(DiskArrayInfo *array);

// Checks the logical volume against `prepared.expected`, the redundancy
// (mirror copies, RAID 5 parity) over every member, and that the array is
// back in its normal state. Empty when all holds, else what is wrong.
std::string Verify(const Operation &op, const MachineFixture &m, const Prepared &prepared);

// Where logical chunk c of an array lies: slot and member offset (sectors).
struct Place {
    int slot;
    uint64_t offset;
};
Place ChunkPlace(uint8_t raidType, int members, uint64_t chunk, uint32_t stripe);

} // namespace tkraid::testing
