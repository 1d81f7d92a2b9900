// The version resources of TKRaidAPI.dll and tkraid.exe as Windows reads them
// (Explorer's Details tab, installers), and tkraid.exe's manifest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

namespace tkraid::testing {
namespace {

// Holds the raw version block that ReadVersion fills; it stays empty when the file has no version
// resource or reading it fails. Both queries get pointers into this block, so they return copies
// that outlive it.
struct FileVersion {
    std::vector<char> data;
    std::string Text(const char *name) const {
        // 0409 is US English and 04b0 is code page 1200, Unicode. Strings stored only under
        // another language or code page read as "(none)".
        const std::string key = std::string("\\StringFileInfo\\040904b0\\") + name;
        char *value = nullptr;
        UINT length = 0;
        if (!VerQueryValueA(data.data(), key.c_str(), reinterpret_cast<void **>(&value), &length) ||
            length == 0) {
            return "(none)";
        }
        return std::string(value);
    }
    // A failed or short query gives an all-zero structure, whose file type 0 matches neither
    // VFT_APP nor VFT_DLL.
    VS_FIXEDFILEINFO Fixed() const {
        VS_FIXEDFILEINFO *info = nullptr;
        UINT length = 0;
        VS_FIXEDFILEINFO none{};
        return VerQueryValueA(data.data(), "\\", reinterpret_cast<void **>(&info), &length) &&
                       length >= sizeof none
                   ? *info
                   : none;
    }
};

FileVersion ReadVersion(const char *file) {
    FileVersion v;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
    if (size != 0) {
        v.data.resize(size);
        if (!GetFileVersionInfoA(file, 0, size, v.data.data())) {
            // Drops the zero-filled buffer, so a failed read looks to the caller like a missing
            // resource.
            v.data.clear();
        }
    }
    return v;
}

TEST(Resources, BothFilesNameTheProjectItsVersionAndCopyright) {
    const struct {
        const char *file;
        const char *originalName;
        DWORD type;
    } files[] = {{TKRAID_LIBRARY_DLL, "TKRaidAPI.dll", VFT_DLL},
                 {TKRAID_TOOL_EXE, "tkraid.exe", VFT_APP}};
    for (const auto &f : files) {
        const FileVersion v = ReadVersion(f.file);
        // Must come before the queries, which need a filled block.
        ASSERT_FALSE(v.data.empty()) << f.file << " has no version resource";
        EXPECT_EQ(v.Text("CompanyName"), TKRAID_COMPANY) << f.file;
        EXPECT_EQ(v.Text("LegalCopyright"), TKRAID_COPYRIGHT) << f.file;
        EXPECT_EQ(v.Text("ProductName"), "TKRaidAPI") << f.file;
        EXPECT_EQ(v.Text("FileVersion"), TKRAID_PRODUCT_VERSION) << f.file;
        EXPECT_EQ(v.Text("ProductVersion"), TKRAID_PRODUCT_VERSION) << f.file;
        EXPECT_EQ(v.Text("OriginalFilename"), f.originalName) << f.file;
        EXPECT_NE(v.Text("FileDescription"), "(none)") << f.file;
        const VS_FIXEDFILEINFO fixed = v.Fixed();
        EXPECT_EQ(fixed.dwFileType, f.type) << f.file;
        // The MS half packs major in the high word and minor in the low: 0x00020005 is 2.5.
        EXPECT_EQ(HIWORD(fixed.dwFileVersionMS), TKRAID_VERSION_MAJOR) << f.file;
        EXPECT_EQ(LOWORD(fixed.dwFileVersionMS), TKRAID_VERSION_MINOR) << f.file;
    }
}

TEST(Resources, ToolManifestAsksForCommonControls6DpiAwarenessAndNoElevation) {
    HMODULE exe = LoadLibraryExA(TKRAID_TOOL_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(exe, nullptr) << GetLastError();
    // Resource type 24 is RT_MANIFEST; ID 1 is the one Windows uses when it starts a program.
    HRSRC found = FindResourceA(exe, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    ASSERT_NE(found, nullptr) << "tkraid.exe has no manifest";
    const char *text = static_cast<const char *>(LockResource(LoadResource(exe, found)));
    // Resource bytes carry no terminating NUL, so the size sets the length. The copy must precede
    // FreeLibrary, which unmaps what text points to.
    const std::string manifest(text, SizeofResource(exe, found));
    FreeLibrary(exe);
    // These are matched as plain substrings, so attribute order, quotes and spacing in the
    // manifest count.
    for (const char *wanted :
         {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", "level=\"asInvoker\"",
          "<dpiAware", "<dpiAwareness", "<supportedOS"}) {
        EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted << "\n" << manifest;
    }
}

} // namespace
} // namespace tkraid::testing
