// The console's token file on Windows: under %ProgramData%\tkraid, and
// readable by this user and the administrators only, as its access list
// says when read back from the file and from its folder. Wine keeps no access
// list of its own: it turns the one given into the file's Unix mode and reads
// back one made from that mode (this user and SYSTEM, not protected), so
// there only "nobody else" can be checked; Windows gives back the list itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "serve_os.h"

namespace tkraid::testing {
namespace {

namespace fs = std::filesystem;

std::string SidText(PSID sid) {
    char *text = nullptr;
    std::string out;
    if (ConvertSidToStringSidA(sid, &text)) {
        out = text;
        LocalFree(text);
    }
    return out;
}

std::string UserSidText() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    char buffer[256];
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    CloseHandle(token);
    return SidText(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid);
}

struct Entry {
    std::string sid;
    ACCESS_MASK mask;
    BYTE type, flags;
    bool operator==(const Entry &) const = default;
};
void PrintTo(const Entry &e, std::ostream *out) {
    *out << e.sid << " mask " << std::hex << e.mask << " type " << int(e.type) << " flags "
         << int(e.flags) << std::dec;
}

// The access list of a file or folder as read back, and whether it is
// protected from what the folder above would pass on.
struct ReadBack {
    bool ok = false, isProtected = false;
    std::vector<Entry> entries;
};

ReadBack ReadAcl(const fs::path &path) {
    ReadBack out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.string().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return out;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    out.ok = dacl != nullptr;
    out.isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (GetAce(dacl, i, &ace)) {
            auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
            out.entries.push_back({SidText(&allowed->SidStart), allowed->Mask,
                                   allowed->Header.AceType, allowed->Header.AceFlags});
        }
    }
    LocalFree(descriptor);
    return out;
}

bool IsWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(WindowsTokenFile, LivesUnderProgramData) {
    const char *data = std::getenv("ProgramData");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(serve::DefaultTokenFile(), fs::path(data) / "tkraid" / "serve.token");
}

TEST(WindowsTokenFile, OnlyTheUserAndTheAdministratorsMayOpenIt) {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    const fs::path folder =
        fs::path(temp) / ("tkraid-token-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(folder);
    const fs::path file = folder / "serve.token";
    const std::string token(64, 'c');
    serve::WriteTokenFile(file, token);
    EXPECT_EQ(serve::ReadTokenFile(file), token);

    const std::string user = UserSidText(), admins = "S-1-5-32-544";
    constexpr BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    const struct {
        fs::path path;
        BYTE flags;
    } cases[] = {{file, 0}, {folder, kInherited}};
    const std::vector<std::string> allowed = {user, admins, "S-1-5-18"};
    for (const auto &c : cases) {
        const ReadBack acl = ReadAcl(c.path);
        ASSERT_TRUE(acl.ok) << c.path;
        const Entry mine{user, FILE_ALL_ACCESS, ACCESS_ALLOWED_ACE_TYPE, c.flags};
        EXPECT_NE(std::find(acl.entries.begin(), acl.entries.end(), mine), acl.entries.end())
            << c.path << ": this user has full access";
        for (const Entry &e : acl.entries) {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), e.sid), allowed.end())
                << c.path << ": nobody else may open it: " << ::testing::PrintToString(e);
        }
        if (acl.isProtected || !IsWine()) {
            const std::vector<Entry> expected = {
                {admins, FILE_ALL_ACCESS, ACCESS_ALLOWED_ACE_TYPE, c.flags}, mine};
            EXPECT_TRUE(acl.isProtected) << c.path << ": it takes nothing from the folder above";
            EXPECT_EQ(acl.entries, expected) << c.path;
        }
    }
    serve::RemoveTokenFile(file, token);
    EXPECT_FALSE(fs::exists(file));
    fs::remove_all(folder);
}

} // namespace
} // namespace tkraid::testing
