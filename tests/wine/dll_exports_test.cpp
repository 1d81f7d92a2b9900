// The DLL as a caller sees it: linked through its import library, its exports
// run in their own module, read the prefix's registry and version resources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TKRaidAPI.h"
#include "tkraid_version.h"
#include "windows_helpers.h"

// Calls the DLL's exports from C++ and, through two helpers built as C, from a C caller, and
// checks both the return values and what is left in the output buffers. The version tests hand
// file paths to GetProductVersion. The switch test writes values under the driver's service key
// and reads them back through two exports. The last tests expect no controller to be present. The
// registry outlives a test, so the switch test deletes its key at both ends.
extern "C" int TkraidCCallerVersionMatches(const char *file, const char *expected);
extern "C" int TkraidCCallerRecordSizes(void);

namespace tkraid::testing {
namespace {

TEST(Dll, CallableFromC) {
    EXPECT_EQ(1, TkraidCCallerRecordSizes());
    EXPECT_EQ(1, TkraidCCallerVersionMatches(TKRAID_LIBRARY_DLL, TKRAID_PRODUCT_VERSION));
}

// The address the linker resolved must equal the one GetProcAddress finds; a copy of the function
// linked into the test program would have a different address.
TEST(Dll, FunctionsRunInTheLibrarysModule) {
    HMODULE const library = GetModuleHandleA("TKRaidAPI.dll");
    ASSERT_NE(nullptr, library);
    EXPECT_EQ(reinterpret_cast<void *>(&GetProductVersion),
              reinterpret_cast<void *>(GetProcAddress(library, "GetProductVersion")));
    // Only the plain names are exported.
    EXPECT_EQ(nullptr, GetProcAddress(library, "GetProductVersion@16"));
}

TEST(Dll, ProductVersionOfTheLibrarysOwnFile) {
    char version[31] = {};
    EXPECT_EQ(1, GetProductVersion(TKRAID_LIBRARY_DLL, version, 30, 0));
    EXPECT_STREQ(TKRAID_PRODUCT_VERSION, version);
}

TEST(Dll, ProductVersionOfAResourceCompiledModule) {
    struct Case {
        int maxLength;
        uint32_t translation;
        int result;
        const char *text;
    };
    const Case cases[] = {
        {30, 0, 1, "30.characters.long.version.abc"}, // the first translation, exactly 30
        {29, 0, 0, ""},                               // longer than the caller allows
        {40, 0x040704E4, 0, ""},                      // 31 characters are never accepted
        {8, 0x041104B0, 1, "8.7.6.54"},
        {5, 0x041104B0, 0, ""},
        {30, 0x040C04B0, 0, ""}, // a table without ProductVersion
        {30, 0x041004B0, 0, ""}, // no such table
    };
    for (const Case &c : cases) {
        char version[48];
        // The filler holds no terminating zero, so a failing case compares equal to "" only if the
        // call itself emptied the buffer.
        std::memset(version, 'x', sizeof version);
        EXPECT_EQ(c.result,
                  GetProductVersion(TKRAID_VERSION_FIXTURE, version, c.maxLength, c.translation))
            << c.maxLength << " " << std::hex << c.translation;
        EXPECT_STREQ(c.text, version) << c.maxLength << " " << std::hex << c.translation;
    }
}

TEST(Dll, ProductVersionLeavesTheBufferAloneWithoutAVersionResource) {
    // Unlike a version that is too long or a missing table, which empty the buffer, a file with no
    // version to read leaves the caller's text as it was.
    for (const char *file : {TKRAID_NO_VERSION_FIXTURE, "Z:\\no\\such\\module.dll", ""}) {
        char version[8] = "keep";
        EXPECT_EQ(0, GetProductVersion(file, version, 7, 0)) << file;
        EXPECT_STREQ("keep", version) << file;
    }
}

const char kSettingsKey[] = "SYSTEM\\CurrentControlSet\\Services\\tkraid\\Private";

TEST(Dll, SwitchesComeFromTheDriversServiceKey) {
    // With the key missing both values are unset. SupportRemoveRaid still gives 1 because its
    // value is a disabling one, so the result is inverted.
    DeleteLocalMachineKey(kSettingsKey);
    EXPECT_EQ(0, IsShowDiskInfoForNonRaidMode());
    EXPECT_EQ(1, SupportRemoveRaid());

    SetLocalMachineDword(kSettingsKey, "ShowDiskInfoForNonRaidMode", 1);
    SetLocalMachineDword(kSettingsKey, "DisableRemoveRaid", 1);
    EXPECT_EQ(1, IsShowDiskInfoForNonRaidMode());
    EXPECT_EQ(0, SupportRemoveRaid());

    // Neither value counts as set here: 2 is not 1, and eight bytes are too long for a switch even
    // though the first byte is 1. Both exports go back to their answers for a missing key.
    SetLocalMachineDword(kSettingsKey, "ShowDiskInfoForNonRaidMode", 2);
    const uint8_t eight[8] = {1};
    SetLocalMachineValue(kSettingsKey, "DisableRemoveRaid", REG_BINARY, eight, sizeof eight);
    EXPECT_EQ(0, IsShowDiskInfoForNonRaidMode());
    EXPECT_EQ(1, SupportRemoveRaid());
    DeleteLocalMachineKey(kSettingsKey);
}

TEST(Dll, NoControllerBehindAnyPort) {
    ControllerHandle handles[32] = {};
    // Starts at 7 so that the 0 checked below must have been written by the call.
    int count = 7;
    EXPECT_EQ(0, GetAllRaidDeviceHandle(handles, &count, 1));
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, IsOSOnTalveskDisk());
    EXPECT_EQ(0, CloseRaidHandle(handles, 0));
}

TEST(Dll, TextsAndRecordChecksNeedNoController) {
    char text[64] = {};
    EXPECT_GT(GetRaidTypeString(TKRAID_TYPE_RAID1, text), 0);
    EXPECT_STRNE("", text);
    DiskArrayInfo array = {};
    EXPECT_EQ(0, IsValidDiskArray(array)); // empty record, passed by value
    PhysicalDiskInfo disk = {};
    EXPECT_EQ(0, IsValidPhysicalDisk(disk));
}

} // namespace

} // namespace tkraid::testing
