// Every driver-command wrapper: the request bytes it sends and the reply
// fields it reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "channel/commands.h"
#include "support/fake_device.h"
#include "support/inventory_fixtures.h"

namespace tkraid::testing {
namespace {

using testing::FakeDevice;

// Pairs one wrapper call with the request it must produce. The offsets count from the start of the
// buffer, so the payload begins at 28, and an offset missing from the map means that the byte must
// be zero.
struct RequestCase {
    const char *name;
    std::function<int(ControllerHandle)> send;
    uint32_t code;
    std::map<size_t, uint8_t> bytes; // payload bytes that are not zero
};

// Lowest byte first: U32At(32, 0x01020304) puts 4, 3, 2 and 1 at offsets 32 to 35.
std::map<size_t, uint8_t> U32At(size_t offset, uint32_t value) {
    return {{offset, static_cast<uint8_t>(value)},
            {offset + 1, static_cast<uint8_t>(value >> 8)},
            {offset + 2, static_cast<uint8_t>(value >> 16)},
            {offset + 3, static_cast<uint8_t>(value >> 24)}};
}

// When two parts name the same offset, insert keeps the earlier value without a word, so the parts
// must not overlap.
std::map<size_t, uint8_t> Merge(std::initializer_list<std::map<size_t, uint8_t>> parts) {
    std::map<size_t, uint8_t> all;
    for (const auto &part : parts) {
        all.insert(part.begin(), part.end());
    }
    return all;
}

// The codes are written as numbers and not as the constants of commands.h, so a constant changed
// by mistake fails here. The data arrays are static because the calls are made after this function
// has returned.
std::vector<RequestCase> RequestCases() {
    static uint8_t definition[321];
    for (size_t i = 0; i < sizeof definition; ++i) {
        // Neighbouring bytes differ, so a copy that is shifted or cut short is noticed. The value
        // wraps at index 255, which holds 0, and starts again with 1 at index 256.
        definition[i] = static_cast<uint8_t>(i + 1);
    }
    std::map<size_t, uint8_t> definitionBytes;
    for (size_t i = 0; i < sizeof definition; ++i) {
        definitionBytes[28 + i] = definition[i];
    }
    static uint8_t sector[512];
    std::memset(sector, 0x3C, sizeof sector);
    // The layout of both sector commands: two selector bytes at 28 and 29, the start sector at 32,
    // the sector count at 36 and the data from 40.
    std::map<size_t, uint8_t> writeBytes =
        Merge({{{28, 2}, {29, 1}}, U32At(32, 0x01020304), U32At(36, 1)});
    for (size_t i = 0; i < 512; ++i) {
        writeBytes[40 + i] = 0x3C;
    }
    std::map<size_t, uint8_t> readBytes = Merge({{{28, 3}, {29, 4}}, U32At(32, 77), U32At(36, 1)});
    for (size_t i = 0; i < 512; ++i) {
        // A read request does not go out with an empty data area: the space for the one sector
        // asked for, 512 bytes from offset 40, is filled with 0xA5.
        readBytes[40 + i] = 0xA5;
    }
    // The lambdas capture this by value and are mutable, so each writes to its own copy and no
    // reference to this local outlives the function.
    uint8_t scratch8 = 0;
    static uint8_t readInto[512];
    // Some request bytes are not plain copies of arguments. SetArrayTaskState sends 7 for code 0,
    // passes 9 and 10 on, and sends 0 for the unknown code 5; only code 10 carries the slot, so
    // the 3 given with codes 0 and 9 appears nowhere. Byte 44 is an argument for CopyMemberBlocks
    // and RebuildParityBlocks, while MigrateParityBlocks sets it to 1 and InitParityBlocks to 2.
    // The status row masks its result to 0, as a status word is no success answer.
    return {
        {"GetAllPhysicalDiskInfo",
         [](ControllerHandle h) {
             // On the way in the count is the capacity of the array, so it must match the 14
             // records declared below it.
             uint8_t n = 14;
             PhysicalDiskInfo d[14];
             return TkbApGetAllPhysicalDiskInfo(h, &n, d);
         },
         0x1B0550,
         {}},
        {"GetDiskArrayStatus",
         [](ControllerHandle h) {
             uint8_t n = 14;
             DiskArrayInfo a[14];
             return TkbApGetDiskArrayStatus(h, &n, a);
         },
         0x1B0552,
         {}},
        {"CreateDiskArray", [](ControllerHandle h) { return TkbApCreateDiskArray(h, definition); },
         0x1B0557, definitionBytes},
        {"RemoveDiskArray",
         [](ControllerHandle h) { return TkbApRemoveDiskArray(h, 9); },
         0x1B0558,
         {{28, 9}}},
        {"ProbeController",
         [](ControllerHandle h) { return TkbApProbeController(h) ? 1 : 0; },
         0x1B0559,
         {}},
        {"WriteMemberSectors",
         [](ControllerHandle h) { return TkbApWriteMemberSectors(h, 2, 1, 0x01020304, 1, sector); },
         0x1B055C, writeBytes},
        {"ReadMemberSectors",
         [](ControllerHandle h) { return TkbApReadMemberSectors(h, 3, 4, 77, 1, readInto); },
         0x1B055D, readBytes},
        {"CheckDiskBusChange",
         [scratch8](ControllerHandle h) mutable { return TkbApCheckDiskBusChange(h, &scratch8); },
         0x1B055F,
         {}},
        {"FinishArrayTask",
         [](ControllerHandle h) { return TkbApFinishArrayTask(h, 5, 0xFF); },
         0x1B0560,
         {{28, 5}, {30, 0xFF}}},
        {"GetControllerStatus",
         [](ControllerHandle h) { return static_cast<int>(TkbApGetControllerStatus(h) & 0); },
         0x1B0562,
         {}},
        {"CopyMemberBlocks",
         [](ControllerHandle h) {
             // All arguments differ, so two that were swapped would put a wrong byte in the
             // request.
             return TkbApCopyMemberBlocks(h, 1, 2, 3, 0x11223344, 0x55667788, 0x99AABBCC, 4);
         },
         0x1B0563,
         Merge({{{28, 1}, {29, 2}, {30, 3}, {44, 4}},
                U32At(32, 0x11223344),
                U32At(36, 0x55667788),
                U32At(40, 0x99AABBCC)})},
        {"SetArrayTaskState code 0 sends 7",
         [](ControllerHandle h) { return TkbApSetArrayTaskState(h, 6, 3, 0); },
         0x1B0564,
         {{28, 6}, {29, 7}}},
        {"SetArrayTaskState code 9",
         [](ControllerHandle h) { return TkbApSetArrayTaskState(h, 6, 3, 9); },
         0x1B0564,
         {{28, 6}, {29, 9}}},
        {"SetArrayTaskState code 10 carries the slot",
         [](ControllerHandle h) { return TkbApSetArrayTaskState(h, 6, 1, 10); },
         0x1B0564,
         {{28, 6}, {29, 10}, {30, 1}}},
        {"SetArrayTaskState unknown code 5 sends 0",
         [](ControllerHandle h) { return TkbApSetArrayTaskState(h, 6, 1, 5); },
         0x1B0564,
         {{28, 6}}},
        {"GetRebootRequired",
         [scratch8](ControllerHandle h) mutable { return TkbApGetRebootRequired(h, 8, &scratch8); },
         0x1B0566,
         {{28, 8}}},
        {"RebuildParityBlocks",
         [](ControllerHandle h) { return TkbApRebuildParityBlocks(h, 2, 3, 1000, 256, 3); },
         0x1B0567, Merge({{{28, 2}, {29, 3}, {44, 3}}, U32At(32, 1000), U32At(40, 256)})},
        {"MigrateParityBlocks",
         [](ControllerHandle h) { return TkbApMigrateParityBlocks(h, 2, 1, 500, 600, 32); },
         0x1B0568,
         Merge({{{28, 2}, {29, 1}, {44, 1}}, U32At(32, 500), U32At(36, 600), U32At(40, 32)})},
        {"InitParityBlocks",
         [](ControllerHandle h) { return TkbApInitParityBlocks(h, 4, 4096, 128); }, 0x1B0569,
         Merge({{{28, 4}, {44, 2}}, U32At(32, 4096), U32At(40, 128)})},
    };
}

TEST(Wrappers, EachSendsExactlyItsRequestBytes) {
    for (const RequestCase &c : RequestCases()) {
        SCOPED_TRACE(c.name);
        // A new device for each row, so its list of commands holds this row's request alone.
        FakeDevice fake;
        c.send(fake.Handle());
        ASSERT_EQ(1u, fake.Commands().size());
        const auto &sent = fake.Commands()[0];
        EXPECT_EQ(c.code, sent.ControlCode());
        EXPECT_EQ(30000u, sent.Timeout());
        // Compares the whole payload and not just the listed offsets: a stray byte that a wrapper
        // leaves anywhere behind the header fails the row.
        for (size_t i = kHeaderLength; i < kCommandBufferLength; ++i) {
            auto expected = c.bytes.find(i);
            uint8_t want = expected == c.bytes.end() ? 0 : expected->second;
            ASSERT_EQ(want, sent.bytes[i]) << "byte " << i;
        }
    }
}

TEST(Wrappers, SuccessAndFailureComeFromTheDriver) {
    for (bool success : {true, false}) {
        for (const RequestCase &c : RequestCases()) {
            // The two inventory commands also judge the record count in the reply, and the status
            // row always gives 0, so the driver's success alone does not decide these results.
            if (c.code == kCodeGetControllerStatus || c.code == kCodeGetAllPhysicalDiskInfo ||
                c.code == kCodeGetDiskArrayStatus) {
                continue; // their results are their replies, tested below
            }
            SCOPED_TRACE(c.name);
            FakeDevice fake;
            fake.SetDefaultSuccess(success);
            EXPECT_EQ(success ? 1 : 0, c.send(fake.Handle()));
        }
    }
}

TEST(Wrappers, RemoveDiskArrayReportsAFailedCommand) {
    FakeDevice fake;
    fake.Answer(kCodeRemoveDiskArray, false);
    EXPECT_EQ(0, TkbApRemoveDiskArray(fake.Handle(), 0));
}

TEST(Wrappers, ReadMemberSectorsCopiesTheReplyOnlyOnSuccess) {
    std::vector<uint8_t> reply(512);
    for (size_t i = 0; i < reply.size(); ++i) {
        // 7 is odd, so the values repeat only after 256 bytes, and data copied from the wrong
        // offset does not match.
        reply[i] = static_cast<uint8_t>(i * 7);
    }
    FakeDevice fake;
    // The reply is placed at 40, where the sector data begins. The two answers for this code are
    // used in order: the first read succeeds and the second fails.
    fake.Answer(kCodeReadMemberSectors, true, reply, 40);
    fake.Answer(kCodeReadMemberSectors, false);
    uint8_t data[512] = {};
    EXPECT_EQ(1, TkbApReadMemberSectors(fake.Handle(), 0, 0, 0, 1, data));
    EXPECT_EQ(0, std::memcmp(data, reply.data(), 512));
    uint8_t untouched[512];
    // The pattern has to survive at both ends: after a failed read the caller's buffer holds
    // neither reply data nor the 0xA5 fill of the request.
    std::memset(untouched, 0x11, sizeof untouched);
    EXPECT_EQ(0, TkbApReadMemberSectors(fake.Handle(), 0, 0, 0, 1, untouched));
    EXPECT_EQ(0x11, untouched[0]);
    EXPECT_EQ(0x11, untouched[511]);
}

TEST(Wrappers, SectorCommandsRefuseMoreThanTheBufferCarries) {
    FakeDevice fake;
    // Large enough for the refused count as well, so the test stays within its own memory whatever
    // the wrapper does with 129.
    std::vector<uint8_t> data(129 * 512);
    // 129 * 512 = 66048 bytes is more than the payload of 65792. 128 * 512 = 65536 still fits
    // behind the 12 payload bytes that come before the data, so 128 is the limit.
    EXPECT_EQ(0, TkbApReadMemberSectors(fake.Handle(), 0, 0, 0, 129, data.data()));
    EXPECT_EQ(0, TkbApWriteMemberSectors(fake.Handle(), 0, 0, 0, 129, data.data()));
    EXPECT_TRUE(fake.Commands().empty()) << "nothing is sent";
    EXPECT_EQ(1, TkbApWriteMemberSectors(fake.Handle(), 0, 0, 0, 128, data.data()));
    EXPECT_EQ(0x1B055Cu, fake.Commands().at(0).ControlCode());
}

TEST(Wrappers, ReplyBytesReachTheCaller) {
    FakeDevice fake;
    fake.Answer(kCodeCheckDiskBusChange, true, {0x42});
    fake.Answer(kCodeCheckDiskBusChange, false);
    // The reboot flag is the second payload byte. The first is 0 here, so a wrapper that read the
    // wrong one would report 0.
    fake.Answer(kCodeGetRebootRequired, true, {0x00, 0x01});
    fake.Answer(kCodeGetRebootRequired, false);
    fake.AnswerStatus(0x1001C);
    // Neither reply holds 0xEE, so the checks can tell a stored 0 from an untouched variable. The
    // two wrappers differ in this on failure, and a caller of TkbApGetRebootRequired has to set
    // its variable beforehand.
    uint8_t report = 0xEE;
    EXPECT_EQ(1, TkbApCheckDiskBusChange(fake.Handle(), &report));
    EXPECT_EQ(0x42, report);
    EXPECT_EQ(0, TkbApCheckDiskBusChange(fake.Handle(), &report));
    EXPECT_EQ(0, report) << "a failure stores 0";
    uint8_t reboot = 0xEE;
    EXPECT_EQ(1, TkbApGetRebootRequired(fake.Handle(), 1, &reboot));
    EXPECT_EQ(1, reboot);
    reboot = 0xEE;
    EXPECT_EQ(0, TkbApGetRebootRequired(fake.Handle(), 1, &reboot));
    EXPECT_EQ(0xEE, reboot) << "a failure stores nothing";
    EXPECT_EQ(0x1001Cu, TkbApGetControllerStatus(fake.Handle()));
}

// The wrapper has no separate sign of failure: a status of 0 can mean a failed command or a
// controller with no bit set.
TEST(Wrappers, ControllerStatusAfterAFailedCommandIsZero) {
    FakeDevice fake;
    fake.Answer(kCodeGetControllerStatus, false); // the zero-filled buffer comes back
    EXPECT_EQ(0u, TkbApGetControllerStatus(fake.Handle()));
}

// ---- The inventory replies ----

class InventoryReply : public ::testing::Test {
protected:
    FakeDevice fake;
    // Each record gets its own number and a second value counted from 1000, so records that are
    // swapped or copied twice do not compare equal.
    std::vector<PhysicalDiskInfo> Disks(size_t n) {
        std::vector<PhysicalDiskInfo> disks;
        for (size_t i = 0; i < n; ++i) {
            disks.push_back(
                testing::MakeDisk(static_cast<uint8_t>(i), static_cast<uint32_t>(1000 + i)));
        }
        return disks;
    }
};

// Three records for a capacity of three: a full array is accepted. Whole records are compared,
// reserved bytes included.
TEST_F(InventoryReply, CopiesRecordsThatFitTheCapacity) {
    auto disks = Disks(3);
    disks[2].Reserved228[131] = 0x99; // reserved bytes travel with the record
    fake.AnswerDisks(disks);
    PhysicalDiskInfo out[3];
    uint8_t count = 3;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(1, TkbApGetAllPhysicalDiskInfo(fake.Handle(), &count, out));
    // The line on standard output is part of the wrapper's behaviour, so its text must match
    // exactly.
    EXPECT_EQ("TkbApGetAllPhysicalDiskInfo: IssueRaidCommand return SUCCESS\n",
              ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(3, count);
    EXPECT_EQ(0, std::memcmp(out, disks.data(), sizeof out));
}

// All or nothing: four records for three places copy none, not the first three, and the count
// keeps the capacity instead of giving the number needed. The success line is still printed, as it
// speaks of the command and not of the records.
TEST_F(InventoryReply, RefusesOneRecordAboveTheCapacity) {
    fake.AnswerDisks(Disks(4));
    PhysicalDiskInfo out[3];
    std::memset(out, 0x5E, sizeof out);
    uint8_t count = 3;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, TkbApGetAllPhysicalDiskInfo(fake.Handle(), &count, out));
    EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty()) << "the driver did answer";
    EXPECT_EQ(3, count);
    EXPECT_EQ(0x5E, reinterpret_cast<uint8_t *>(out)[0]);
}

// No arrays is a valid answer: the call succeeds and the count drops from the capacity of 14 to 0.
TEST_F(InventoryReply, ZeroRecordsSucceed) {
    fake.AnswerArrays({});
    uint8_t count = 14;
    DiskArrayInfo out[14];
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(1, TkbApGetDiskArrayStatus(fake.Handle(), &count, out));
    EXPECT_EQ("TkbApGetDiskArrayStatus: IssueRaidCommand return SUCCESS\n",
              ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, count);
}

TEST_F(InventoryReply, RefusesACountThatDoesNotFitThePayload) {
    // 183 disk records need 65880 bytes; the payload holds 65792.
    fake.Answer(kCodeGetAllPhysicalDiskInfo, true, {183});
    // Room for 255 records, the most a one-byte count can give, so the caller's capacity cannot be
    // the reason for the refusal.
    std::vector<PhysicalDiskInfo> out(255);
    uint8_t count = 255;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, TkbApGetAllPhysicalDiskInfo(fake.Handle(), &count, out.data()));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(255, count);
    // At 360 bytes a record, 182 records take 65520 bytes and fit. The refused call left the count
    // at 255, so it serves again as the capacity.
    fake.Answer(kCodeGetAllPhysicalDiskInfo, true, {182});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(1, TkbApGetAllPhysicalDiskInfo(fake.Handle(), &count, out.data()));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(182, count);
}

// The success line depends on the driver's answer: a refused record count prints it, a failed
// command does not. The count stays at 14, so only the return value tells the caller that no
// records arrived.
TEST_F(InventoryReply, FailedCommandPrintsNothingAndLeavesTheCount) {
    fake.Answer(kCodeGetDiskArrayStatus, false);
    uint8_t count = 14;
    DiskArrayInfo out[14];
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, TkbApGetDiskArrayStatus(fake.Handle(), &count, out));
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(14, count);
}

} // namespace
} // namespace tkraid::testing
