// Display texts: RAID types, device kinds, model names, capacities,
// positions, channels and block sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/commands.h"
#include "support/fake_device.h"
#include "support/inventory_fixtures.h"

namespace tkraid::testing {
namespace {

using testing::FakeDevice;
using testing::MakeDisk;

// Checks how codes and raw disk records become display text, and that the text's length is
// returned where the function reports one. Most disk tests hand over a ready record with a null
// handle and so need no device. The last two pass a null record instead, so the disk number picks
// one from the inventory a FakeDevice answers. Outside those two, text buffers hold just the
// longest text and its terminator, for example 16 bytes for the 15 characters of "Raid 0
// (Stripe)", which is the room a caller must provide.
TEST(RaidTypeString, EveryCode) {
    const std::pair<int, const char *> texts[] = {
        {0, "Raid 0 (Stripe)"}, {1, "Raid 1 (Mirror)"}, {2, "Raid 10"},    {3, "JBOD"},
        {6, "SINGLE"},          {7, "SPARE"},           {8, "FREE SPACE"}, {15, "ATAPI"},
        {16, "INITIALIZING"},   {255, "UNKNOWN"},
    };
    for (auto [code, text] : texts) {
        char buffer[16];
        EXPECT_EQ(static_cast<int>(std::strlen(text)),
                  GetRaidTypeString(static_cast<uint8_t>(code), buffer));
        EXPECT_STREQ(text, buffer);
    }
    // Codes without a text return 0 and leave the buffer as it was, so a caller must check the
    // result before using the buffer. Code 255 differs: it has a text of its own.
    for (int code : {4, 5, 9, 14, 17, 254}) {
        char buffer[16] = "untouched";
        EXPECT_EQ(0, GetRaidTypeString(static_cast<uint8_t>(code), buffer)) << code;
        EXPECT_STREQ("untouched", buffer);
    }
}

TEST(DeviceType, Table) {
    struct Case {
        uint8_t type;
        uint32_t speed;
        uint8_t flags;
        const char *text;
    };
    // Types 1 and 4 build their text from parts: speed 1 gives "1.5G", 2 gives "3G" and other
    // speeds add nothing. Only bit 0x40 adds "NCQ", so 0xBF, which has every other bit set, does
    // not. The remaining types ignore speed and flags.
    const Case cases[] = {
        {1, 1, 0x40, "1.5G NCQ HDD"},
        {1, 1, 0, "1.5G HDD"},
        {1, 2, 0x40, "3G NCQ HDD"},
        {1, 2, 0xBF, "3G HDD"},
        {1, 0, 0x40, "NCQ HDD"},
        {1, 7, 0, "HDD"},
        {4, 1, 0x40, "PMP 1.5G NCQ HDD"},
        {4, 1, 0, "PMP 1.5G HDD"},
        {4, 2, 0xC0, "PMP 3G NCQ HDD"},
        {4, 2, 0, "PMP 3G HDD"},
        {4, 3, 0x40, "PMP NCQ HDD"},
        {4, 0, 0, "PMP HDD"},
        {2, 2, 0x40, "ATAPI"},
        {3, 1, 0, "PMP"},
        {5, 0, 0x40, "PMP ATAPI"},
        {9, 2, 0x40, "UNKNOWN"},
        {0, 0, 0, "UNKNOWN"},
    };
    for (const Case &c : cases) {
        PhysicalDiskInfo disk = MakeDisk(0, 100);
        disk.DeviceType = c.type;
        disk.LinkSpeed = c.speed;
        disk.FeatureFlags = c.flags;
        char text[17];
        EXPECT_EQ(static_cast<int>(std::strlen(c.text)), GetDeviceType(nullptr, 0, text, &disk));
        EXPECT_STREQ(c.text, text);
    }
}

TEST(Priority, PortNumberBehindAMultiplierElseMasterOrSlave) {
    struct Case {
        uint8_t type;
        uint8_t priority;
        const char *text;
    };
    // Only type 4 prints the number itself. For the other types zero means "Master" and any other
    // value "Slave", as type 3 with priority 9 shows.
    for (Case c : {Case{4, 3, "3"}, Case{4, 255, "255"}, Case{4, 0, "0"}, Case{1, 1, "Slave"},
                   Case{1, 0, "Master"}, Case{5, 0, "Master"}, Case{3, 9, "Slave"}}) {
        PhysicalDiskInfo disk = MakeDisk(0, 100);
        disk.DeviceType = c.type;
        disk.Priority = c.priority;
        char text[7];
        EXPECT_EQ(static_cast<int>(std::strlen(c.text)), GetDiskPriority(nullptr, 0, text, &disk));
        EXPECT_STREQ(c.text, text);
    }
}

TEST(ModelName, DecodedFromAtaWordOrderAndTrimmed) {
    PhysicalDiskInfo disk{};
    // Each pair of bytes is swapped: "TS", "23", "05" become "ST", "32", "50". The last pair " S"
    // turns into "S ", whose space is trimmed with the padding, leaving 11 characters.
    std::memcpy(disk.ModelName, "TS230528A0 S", 12);
    std::memset(disk.ModelName + 12, ' ', 28);
    char text[41];
    EXPECT_EQ(11, GetDiskModelName(nullptr, 0, text, &disk));
    EXPECT_STREQ("ST3250820AS", text);

    // A name that fills all 40 bytes leaves no terminator in the record, so the output needs a
    // 41st byte.
    testing::SetModelName(disk, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd");
    EXPECT_EQ(40, GetDiskModelName(nullptr, 0, text, &disk));
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", std::string(text));

    // Trimming covers tabs, line ends, vertical tabs and form feeds as well as spaces.
    testing::SetModelName(disk, "Disk \t\r\n\v\f");
    EXPECT_EQ(4, GetDiskModelName(nullptr, 0, text, &disk));
    EXPECT_STREQ("Disk", text);

    std::memset(disk.ModelName, 0, sizeof disk.ModelName);
    EXPECT_EQ(0, GetDiskModelName(nullptr, 0, text, &disk));
    EXPECT_STREQ("", text);
}

TEST(SameDisk, ModelSerialNameAndTag) {
    PhysicalDiskInfo a = MakeDisk(0, 100, "WDC WD5000");
    std::memcpy(a.SerialNumber, "SERIAL-0123456789ABC", 20);
    a.Metadata = testing::MakeMetadata(1, 0x4321, "mirror");
    PhysicalDiskInfo b = a;
    b.DiskId = 5; // position does not matter
    EXPECT_EQ(1, IsSamePhysicalDisk(&a, &b));

    PhysicalDiskInfo c = b;
    // Changing the last of the 20 serial bytes is enough to tell two disks apart, so the
    // comparison must run to the end of the field.
    c.SerialNumber[19] ^= 1;
    EXPECT_EQ(0, IsSamePhysicalDisk(&a, &c));
    c = b;
    c.Metadata.ArrayName[0] = 'M';
    EXPECT_EQ(0, IsSamePhysicalDisk(&a, &c));
    c = b;
    c.Metadata.DiskTag = 0x4322;
    EXPECT_EQ(0, IsSamePhysicalDisk(&a, &c));
    c = b;
    testing::SetModelName(c, "WDC WD5000   "); // trailing spaces are not part of the name
    EXPECT_EQ(1, IsSamePhysicalDisk(&a, &c));

    // Two blank records are equal byte for byte, yet they identify no disk and must not count as
    // the same one.
    PhysicalDiskInfo empty{};
    PhysicalDiskInfo alsoEmpty{};
    EXPECT_EQ(0, IsSamePhysicalDisk(&empty, &alsoEmpty));
}

TEST(Capacity, TextAndFloat) {
    // One GB is 2097152 sectors of 512 bytes, so 976773168 / 2097152 gives 465.7617 at four
    // decimals.
    PhysicalDiskInfo disk = MakeDisk(0, 976773168);
    char text[12];
    float gb = 0;
    EXPECT_EQ(10, GetDiskCapacityInGB(nullptr, 0, text, &gb, &disk));
    EXPECT_STREQ("465.7617GB", text);

    disk.CapacitySectors = 2097152;
    EXPECT_EQ(8, GetDiskCapacityInGB(nullptr, 0, text, &gb, &disk));
    EXPECT_STREQ("1.0000GB", text);
    EXPECT_EQ(1.0f, gb);

    // This is one sector short of 2048 GB, and rounding to four decimals carries it up to the full
    // 2048.0000.
    disk.CapacitySectors = 0xFFFFFFFFu;
    EXPECT_EQ(11, GetDiskCapacityInGB(nullptr, 0, text, nullptr, &disk));
    EXPECT_STREQ("2048.0000GB", text);
    // With neither output requested there is no text, and the returned length is 0.
    EXPECT_EQ(0, GetDiskCapacityInGB(nullptr, 0, nullptr, nullptr, &disk));
}

TEST(Channel, TextAndNumber) {
    PhysicalDiskInfo disk = MakeDisk(0, 100, "M", 255);
    char text[4];
    uint8_t channel = 0;
    EXPECT_EQ(3, GetDiskChannel(nullptr, 0, text, &channel, &disk));
    EXPECT_STREQ("255", text);
    EXPECT_EQ(255, channel);
}

TEST(DiskStatus, AlwaysNormal) {
    char text[7];
    // The answer depends on neither a device nor a valid disk number: a null handle and disk 200
    // still give "Normal".
    EXPECT_EQ(6, GetDiskStatus(nullptr, 200, text));
    EXPECT_STREQ("Normal", text);
}

TEST(BlockSizes, CodesAndTexts) {
    uint8_t codes[6] = {};
    // Argument 1 limits the choice to the two largest sizes, while 0 lists all six. The return
    // value is the number of codes written.
    EXPECT_EQ(2, GetBlockSizeType(codes, 1));
    EXPECT_EQ(6, codes[0]);
    EXPECT_EQ(7, codes[1]);
    EXPECT_EQ(6, GetBlockSizeType(codes, 0));
    const uint8_t all[] = {2, 3, 4, 5, 6, 7};
    EXPECT_EQ(0, std::memcmp(all, codes, 6));

    const char *texts[] = {"4 KB", "8 KB", "16 KB", "32 KB", "64 KB", "128 KB"};
    // A code is the power of two in KB: code 2 gives 4 KB and code 7 gives 128 KB. The texts array
    // starts at code 2, hence the offset.
    for (uint8_t code = 2; code <= 7; ++code) {
        char text[8];
        GetBlockSizeTypeString(code, text);
        EXPECT_STREQ(texts[code - 2], text);
    }
    for (uint8_t code : {uint8_t{0}, uint8_t{1}, uint8_t{8}, uint8_t{255}}) {
        char text[8];
        GetBlockSizeTypeString(code, text);
        EXPECT_STREQ("UnKnown", text);
    }
}

TEST(FailedFetch, DescribesAnAllZeroRecord) {
    FakeDevice fake;
    // The failed read leaves zeros to describe: type 0 is unknown, priority 0 reads as "Master",
    // and channel and capacity print as zero. Only the model name comes out empty.
    fake.Answer(kCodeGetAllPhysicalDiskInfo, false);
    char text[41];
    EXPECT_EQ(7, GetDeviceType(fake.Handle(), 0, text, nullptr));
    EXPECT_STREQ("UNKNOWN", text);
    EXPECT_EQ(6, GetDiskPriority(fake.Handle(), 0, text, nullptr));
    EXPECT_STREQ("Master", text);
    EXPECT_EQ(1, GetDiskChannel(fake.Handle(), 0, text, nullptr, nullptr));
    EXPECT_STREQ("0", text);
    EXPECT_EQ(8, GetDiskCapacityInGB(fake.Handle(), 0, text, nullptr, nullptr));
    EXPECT_STREQ("0.0000GB", text);
    EXPECT_EQ(0, GetDiskModelName(fake.Handle(), 0, text, nullptr));
}

TEST(FetchedRecord, DiskNumberIndexesTheInventory) {
    FakeDevice fake;
    PhysicalDiskInfo second = MakeDisk(1, 2097152, "SECOND", 3);
    fake.AnswerDisks({MakeDisk(0, 100, "FIRST"), second});
    char text[41];
    EXPECT_EQ(6, GetDiskModelName(fake.Handle(), 1, text, nullptr));
    EXPECT_STREQ("SECOND", text);
    EXPECT_EQ(1, GetDiskChannel(fake.Handle(), 1, text, nullptr, nullptr));
    EXPECT_STREQ("3", text);
    // The inventory has records 0 to 13, so index 14 is refused with length 0 rather than read
    // past the end.
    EXPECT_EQ(0, GetDiskModelName(fake.Handle(), 14, text, nullptr)) << "no 15th record";
}

} // namespace
} // namespace tkraid::testing
