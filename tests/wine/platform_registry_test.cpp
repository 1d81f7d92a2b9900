// Registry reads through RegOpenKeyExA / RegQueryValueExA, and the library's
// switches and system-disk signature read with them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "status/osdisk.h"
#include "status/settings.h"
#include "windows_helpers.h"

namespace tkraid::testing {
namespace {

using namespace tkraid::testing;

// Works upwards from the platform's registry wrappers to the switch reader and then the
// system-disk signature, each time writing a real value under the local machine key and reading it
// back. The fixture deletes its two keys before and after each test, so values left by an aborted
// run cannot affect the next. MountedDevices belongs to the prefix itself, so it is not deleted;
// SavedValue keeps the one value that is overwritten.
const char kTestKey[] = "SOFTWARE\\TkraidTests\\Registry";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeleteLocalMachineKey(kTestKey);
        DeleteLocalMachineKey(kSettingsKey);
    }
    void TearDown() override {
        DeleteLocalMachineKey(kTestKey);
        DeleteLocalMachineKey(kSettingsKey);
    }
};

TEST_F(RegistryTest, QueryReportsValueTypeSizeAndTheWindowsOutcomes) {
    SetLocalMachineDword(kTestKey, "Four", 0x11223344);
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SetLocalMachineValue(kTestKey, "Eight", REG_BINARY, eight, sizeof eight);

    platform::RegistryKey key = nullptr;
    ASSERT_EQ(platform::kRegistrySuccess,
              platform::OpenLocalMachineKey(kTestKey, platform::kKeyQueryValue, &key));
    uint32_t type = 0;
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    EXPECT_EQ(platform::kRegistrySuccess,
              platform::QueryRegistryValue(key, "Four", &type, data, &size));
    EXPECT_EQ(static_cast<uint32_t>(REG_DWORD), type);
    EXPECT_EQ(4u, size);
    // The DWORD is stored low byte first, so 0x11223344 begins with 0x44 and ends with 0x11.
    EXPECT_EQ(0x44, data[0]);
    EXPECT_EQ(0x11, data[3]);

    // size is the buffer's capacity going in and the value's length coming out, so it is reset
    // before each query. After the eight-byte value it may hold 8, and passing that on would claim
    // more room than the four bytes of data.
    size = sizeof data;
    EXPECT_EQ(platform::kRegistryMoreData,
              platform::QueryRegistryValue(key, "Eight", nullptr, data, &size));
    size = sizeof data;
    EXPECT_EQ(platform::kRegistryNotFound,
              platform::QueryRegistryValue(key, "Missing", nullptr, data, &size));
    platform::CloseRegistryKey(key);

    platform::RegistryKey absent = nullptr;
    EXPECT_EQ(platform::kRegistryNotFound,
              platform::OpenLocalMachineKey("SOFTWARE\\TkraidTests\\NoSuchKey", platform::kKeyRead,
                                            &absent));
}

TEST_F(RegistryTest, SettingIsSetOnlyForTheFourByteValueOne) {
    struct Case {
        const char *what;
        DWORD type;
        std::vector<uint8_t> bytes;
        SettingState expected;
    };
    // The value must fit in four bytes and equal 1 as a whole: 0x101 has a low byte of 1 and is
    // still not set. A single byte 1 counts as set, while eight bytes do not fit and are
    // unreadable rather than not set.
    const Case cases[] = {
        {"dword 1", REG_DWORD, {1, 0, 0, 0}, SettingState::Set},
        {"dword 2", REG_DWORD, {2, 0, 0, 0}, SettingState::NotSet},
        {"dword 0x101", REG_DWORD, {1, 1, 0, 0}, SettingState::NotSet},
        {"binary 1, type not looked at", REG_BINARY, {1, 0, 0, 0}, SettingState::Set},
        {"one byte 1", REG_BINARY, {1}, SettingState::Set},
        {"eight bytes", REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0}, SettingState::Unreadable},
    };
    for (const Case &c : cases) {
        SetLocalMachineValue(kSettingsKey, "UseBigUnCache", c.type, c.bytes.data(),
                             static_cast<DWORD>(c.bytes.size()));
        EXPECT_EQ(c.expected, ReadSetting("UseBigUnCache")) << c.what;
    }
    // The key exists at this point, since the loop left UseBigUnCache in it, so this covers a
    // missing value apart from the missing key below.
    EXPECT_EQ(SettingState::Unreadable, ReadSetting("DisableRemoveRaid")) << "missing value";
    DeleteLocalMachineKey(kSettingsKey);
    EXPECT_EQ(SettingState::Unreadable, ReadSetting("UseBigUnCache")) << "missing key";
}

const char kMountedDevices[] = "SYSTEM\\MountedDevices";

// The system drive's value as the prefix has it, put back when the test ends.
class SavedValue {
public:
    // Keeps the key pointer without copying the text, so the key string must outlive the object;
    // the name is held as its own copy. If the key cannot be opened, found_ stays false and the
    // destructor writes nothing.
    SavedValue(const char *key, std::string name) : key_(key), name_(std::move(name)) {
        HKEY opened = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_, 0, KEY_QUERY_VALUE, &opened) != 0) {
            return;
        }
        DWORD size = sizeof data_;
        found_ = RegQueryValueExA(opened, name_.c_str(), nullptr, &type_, data_, &size) == 0;
        size_ = size;
        RegCloseKey(opened);
    }
    // Restoring in the destructor also covers a test that returns early from a failed ASSERT.
    ~SavedValue() {
        if (found_) {
            SetLocalMachineValue(key_, name_.c_str(), type_, data_, size_);
        }
    }

private:
    const char *key_;
    std::string name_;
    bool found_ = false;
    DWORD type_ = 0;
    DWORD size_ = 0;
    BYTE data_[1024] = {};
};

TEST_F(RegistryTest, SystemDiskSignatureIsTheFirstFourBytesOfTheSystemDrive) {
    char directory[260] = {};
    // More than two characters means at least a drive letter, a colon and something after them.
    // For C:\windows the value name becomes \DosDevices\C:.
    ASSERT_GT(platform::GetWindowsDirectory(directory, sizeof directory), 2u);
    std::string const name = std::string("\\DosDevices\\") + directory[0] + ':';
    // Must come before the first write below, or it would save the test's own value and restore
    // that.
    const SavedValue saved(kMountedDevices, name);

    // An MBR partition: signature, then the partition's byte offset.
    const uint8_t value[12] = {0x78, 0x56, 0x34, 0x12, 0, 0x7E, 0, 0, 0, 0, 0, 0};
    SetLocalMachineValue(kMountedDevices, name.c_str(), REG_BINARY, value, sizeof value);
    uint32_t signature = 0;
    EXPECT_EQ(1, GetOSDiskSignature(&signature));
    // Bytes 78 56 34 12 read low byte first give 0x12345678; the eight offset bytes after them do
    // not enter the result.
    EXPECT_EQ(0x12345678u, signature);

    // More than the 256 bytes read: no signature, nothing written.
    const std::vector<uint8_t> large(300, 0xAB);
    SetLocalMachineValue(kMountedDevices, name.c_str(), REG_BINARY, large.data(),
                         static_cast<DWORD>(large.size()));
    // A marker other than the earlier signature, so that a stale or partial write would show.
    signature = 7;
    EXPECT_EQ(0, GetOSDiskSignature(&signature));
    EXPECT_EQ(7u, signature);
}

} // namespace
} // namespace tkraid::testing
