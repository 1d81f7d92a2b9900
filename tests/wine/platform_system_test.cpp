// System information, the C runtime's generator, port devices, the module path
// and version resources through the real Windows services.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TKRaidAPI.h"
#include "platform/platform.h"
#include "windows_helpers.h"

namespace tkraid::testing {
namespace {

TEST(System, WindowsDirectoryAndTheSizeNeededForASmallBuffer) {
    char directory[260] = {};
    const uint32_t length = platform::GetWindowsDirectory(directory, sizeof directory);
    ASSERT_GT(length, 2u);
    EXPECT_EQ(std::strlen(directory), length);
    EXPECT_EQ(':', directory[1]);

    char small[2] = {};
    // A buffer that is too small gets back the size it would need, terminator included: where the
    // first call returned 10, this one returns 11.
    EXPECT_EQ(length + 1, platform::GetWindowsDirectory(small, sizeof small));
}

TEST(System, GeneratorIsTheWindowsRuntimesSequence) {
    // The Microsoft C runtime's rand() after srand(1).
    const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    platform::SeedRandom(1);
    for (int value : expected) {
        EXPECT_EQ(value, platform::NextRandom());
    }
    platform::SeedRandom(12345);
    // The bounds are inclusive: 32767 is RAND_MAX of this runtime. The second seed samples values
    // outside the fixed list above.
    for (int i = 0; i < 1000; ++i) {
        const int value = platform::NextRandom();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 32767);
    }
}

TEST(System, PortWithoutADriverDoesNotOpen) {
    EXPECT_EQ(platform::kInvalidDevice, platform::OpenDevice("\\\\.\\Scsi0:"));
    // Starts non-zero so that the 0 below proves the call wrote the count.
    int count = 5;
    EXPECT_EQ(0, GetAllRaidDeviceHandle(nullptr, &count, 0));
    EXPECT_EQ(0, count);
}

TEST(System, OrdinaryFileOpensAndRefusesControlRequests) {
    // A file stands in for a device that does not answer the miniport request.
    char directory[MAX_PATH] = {};
    char path[MAX_PATH] = {};
    ASSERT_NE(0u, GetTempPathA(sizeof directory, directory));
    // A unique number of 0 makes Windows pick a free name and create the file, so OpenDevice finds
    // an existing one.
    ASSERT_NE(0u, GetTempFileNameA(directory, "tkr", 0, path));
    platform::DeviceHandle const device = platform::OpenDevice(path);
    ASSERT_NE(platform::kInvalidDevice, device);
    uint8_t buffer[64] = {};
    uint32_t returned = 99;
    EXPECT_FALSE(platform::DeviceControl(device, 0x4D008, buffer, sizeof buffer, buffer,
                                         sizeof buffer, &returned));
    // Closed before deleting, because Windows refuses to delete a file that is open without delete
    // sharing.
    EXPECT_NE(0, platform::CloseDevice(device));
    DeleteFileA(path);
}

TEST(System, ModulePathNamesThisProgramAndRefusesATruncatedPath) {
    char path[MAX_PATH] = {};
    ASSERT_TRUE(platform::GetLibraryModulePath(path, sizeof path));
    std::string const name(path);
    EXPECT_NE(std::string::npos, name.find("test_wine_platform.exe")) << name;

    // The program's name alone has 22 characters, so its path cannot fit in 8 bytes.
    char small[8] = {};
    EXPECT_FALSE(platform::GetLibraryModulePath(small, sizeof small));
}

std::string ReadText(const std::vector<uint8_t> &block, const char *subBlock) {
    void *value = nullptr;
    uint32_t length = 0;
    if (!platform::QueryVersionValue(block.data(), subBlock, &value, &length)) {
        return "<none>";
    }
    return static_cast<const char *>(value);
}

TEST(System, VersionResourceOfAResourceCompiledModule) {
    const uint32_t size = platform::GetFileVersionInfoSize(TKRAID_VERSION_FIXTURE);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> block(size);
    ASSERT_TRUE(platform::GetFileVersionInfo(TKRAID_VERSION_FIXTURE, size, block.data()));

    void *value = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(
        platform::QueryVersionValue(block.data(), "\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(16u, length); // four language and code-page pairs
    // A pair is two 16-bit words, language first, so 16 bytes hold four pairs. The copy takes the
    // first one without relying on the alignment of `value`.
    uint16_t first[2];
    std::memcpy(first, value, sizeof first);
    EXPECT_EQ(0x0409, first[0]);
    EXPECT_EQ(0x04B0, first[1]);

    // The block name is language and code page in hexadecimal, here 0411 with 04b0. There is no
    // block for 040c, so the next lookup fails.
    EXPECT_EQ("8.7.6.54", ReadText(block, "\\StringFileInfo\\041104b0\\ProductVersion"));
    EXPECT_EQ("<none>", ReadText(block, "\\StringFileInfo\\040c04b0\\ProductVersion"));
}

TEST(System, ModuleWithoutVersionResourceHasNoVersionInformation) {
    EXPECT_EQ(0u, platform::GetFileVersionInfoSize(TKRAID_NO_VERSION_FIXTURE));
    // A missing file gives the same 0 as a module without the resource.
    EXPECT_EQ(0u, platform::GetFileVersionInfoSize("Z:\\no\\such\\file.dll"));
}

} // namespace
} // namespace tkraid::testing
