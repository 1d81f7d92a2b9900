// The driver-service switches read from a machine's registry file.
#include <gtest/gtest.h>

#include <string>

#include "TKRaidAPI.h"
#include "status/settings.h"
#include "support/machine_fixture.h"

namespace tkraid::testing {
namespace {

using tkraid::SettingState;

using tkraid::testing::MachineFixture;

// Wraps value lines in a registry export with the driver's Private key. Several values can be
// passed if they are separated by CRLF.
std::string PrivateKey(const std::string &values) {
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private]\r\n" +
           values + "\r\n";
}

struct Row {
    const char *what;
    std::string value; // the data part of the line, "" for no value line
    SettingState state;
};

TEST(Settings, ThreeOutcomesOfOneRead) {
    // The full 32-bit value is compared: 0x101 has a low byte of 1 and is still NotSet. The
    // value's type does not matter, since four binary bytes 01 00 00 00 read as little-endian 1.
    const Row rows[] = {
        {"1", "dword:00000001", SettingState::Set},
        {"2", "dword:00000002", SettingState::NotSet},
        {"0", "dword:00000000", SettingState::NotSet},
        {"0x101", "dword:00000101", SettingState::NotSet},
        {"4 bytes of binary 1", "hex:01,00,00,00", SettingState::Set},
        {"longer than 4 bytes", "hex:01,00,00,00,00", SettingState::Unreadable},
        {"value missing", "", SettingState::Unreadable},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The missing-value row still writes another value, so the key exists and only the value's
        // absence is tested.
        std::string const line = row.value.empty() ? std::string("\"Other\"=dword:00000001")
                                                   : "\"ShowDiskInfoForNonRaidMode\"=" + row.value;
        std::string const file = PrivateKey(line);
        MachineFixture machine;
        machine.WriteFile("registry.reg", file);
        EXPECT_EQ(row.state, tkraid::ReadSetting("ShowDiskInfoForNonRaidMode"));
        // The exported call has two results, so NotSet and Unreadable both become 0.
        EXPECT_EQ(row.state == SettingState::Set ? 1 : 0, IsShowDiskInfoForNonRaidMode());
    }
}

TEST(Settings, RemovalIsAllowedUnlessDisabledByExactlyOne) {
    const Row rows[] = {
        {"1", "dword:00000001", SettingState::Set},
        {"0", "dword:00000000", SettingState::NotSet},
        {"2", "dword:00000002", SettingState::NotSet},
        {"longer than 4 bytes", "hex:01,00,00,00,00,00,00,00", SettingState::Unreadable},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string const file = PrivateKey("\"DisableRemoveRaid\"=" + row.value);
        MachineFixture machine;
        machine.WriteFile("registry.reg", file);
        // The sense is inverted here: only Set gives 0, so an unreadable value leaves removal
        // allowed.
        EXPECT_EQ(row.state == SettingState::Set ? 0 : 1, SupportRemoveRaid());
    }
}

TEST(Settings, MissingKeyOrFileReadsAsUnset) {
    // Both values are 1 but under a different key, so a lookup that ignored the key path would
    // turn both exported results around.
    std::string const otherKey = "Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\Other]\r\n"
                                 "\"ShowDiskInfoForNonRaidMode\"=dword:00000001\r\n"
                                 "\"DisableRemoveRaid\"=dword:00000001\r\n";
    // The cast gives both list elements the same pointer type, which the deduced initializer list
    // requires. The null entry stands for a machine without a registry file.
    for (const std::string *file : {&otherKey, static_cast<const std::string *>(nullptr)}) {
        MachineFixture machine;
        if (file != nullptr) {
            machine.WriteFile("registry.reg", *file);
        }
        EXPECT_EQ(SettingState::Unreadable, tkraid::ReadSetting("DisableRemoveRaid"));
        EXPECT_EQ(0, IsShowDiskInfoForNonRaidMode());
        EXPECT_EQ(1, SupportRemoveRaid());
    }
}

} // namespace

} // namespace tkraid::testing
