// The DLL as a caller sees it: linked through its import library, the exports
// run in their own module with its own version resource.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TKRaidAPI.h"
#include "tkraid_version.h"

namespace {

TEST(Dll, ProductVersionOfTheLibrarysOwnFile) {
    char version[31] = {};
    EXPECT_EQ(1, GetProductVersion(TKRAID_LIBRARY_DLL, version, 30, 0));
    EXPECT_STREQ(TKRAID_PRODUCT_VERSION, version);
}

TEST(Dll, FunctionsRunInTheLibrarysModule) {
    HMODULE const library = GetModuleHandleA("TKRaidAPI.dll");
    ASSERT_NE(nullptr, library);
    EXPECT_EQ(reinterpret_cast<void *>(&GetProductVersion),
              reinterpret_cast<void *>(GetProcAddress(library, "GetProductVersion")));
}

} // namespace
