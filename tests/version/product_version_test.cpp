// GetProductVersion over PE files built here and over the library's own file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TKRaidAPI.h"
#include "platform/platform.h"
#include "support/pe_builder.h"
#include "tkraid_version.h"

namespace tkraid::testing {
namespace {

using tkraid::testing::BuildPe;
using tkraid::testing::PeSpec;
using tkraid::testing::ProductVersionSpec;
using tkraid::testing::WriteTempFile;

// Output buffer with a guard pattern, to see which bytes were written.
struct Output {
    // Sixty-four bytes leave guard space behind the longest accepted text: 30 characters and a NUL
    // fill 0 to 30, and byte 31 must still be '#'.
    char bytes[64];
    Output() { std::memset(bytes, '#', sizeof bytes); }
    // Even a lone NUL at the front counts as a write. That separates the two kinds of failure
    // tested here: no version found leaves the buffer alone, while a text that is found but too
    // long leaves an empty string.
    bool Untouched() const {
        for (char c : bytes) {
            if (c != '#') {
                return false;
            }
        }
        return true;
    }
};

// The returned path is a temporary in most calls. Its c_str() stays valid until the end of the
// full expression, so it may be passed straight to GetProductVersion but not kept.
std::string Pe(const std::string &name, const PeSpec &spec) {
    return WriteTempFile(name, BuildPe(spec));
}

TEST(ProductVersion, ReadFrom32And64BitFiles) {
    // The two formats place the data directories at different offsets of the optional header, so
    // each needs its own pass to show that the resource directory is found.
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "PE32+" : "PE32");
        PeSpec spec;
        spec.pe32Plus = wide;
        spec.version = ProductVersionSpec("4.5.6.7");
        Output out;
        EXPECT_EQ(
            1, GetProductVersion(Pe(wide ? "v64.dll" : "v32.dll", spec).c_str(), out.bytes, 30, 0));
        EXPECT_STREQ("4.5.6.7", out.bytes);
        // Seven characters take bytes 0 to 6 and the NUL byte 7, so byte 8 is the first that must
        // keep its guard.
        EXPECT_EQ('#', out.bytes[8]);
    }
}

TEST(ProductVersion, FileWithoutAVersionResourceLeavesTheOutputAlone) {
    PeSpec spec;
    spec.withVersion = false; // only an icon resource type
    spec.version = ProductVersionSpec("4.5.6.7");
    Output out;
    EXPECT_EQ(0, GetProductVersion(Pe("noversion.dll", spec).c_str(), out.bytes, 30, 0));
    EXPECT_TRUE(out.Untouched());
    // A missing file and an empty path give the same result as a file without a version. The
    // buffer is not reset in between, so the last check covers both calls.
    EXPECT_EQ(0, GetProductVersion("/nonexistent/file.dll", out.bytes, 30, 0));
    EXPECT_EQ(0, GetProductVersion("", out.bytes, 30, 0));
    EXPECT_TRUE(out.Untouched());
}

// Sparse files of gigabytes: a PE file followed by a hole, and one whose
// resource section lies 3 GiB into the file. Only the headers and the parts
// that lead to the version tree are read, so the size does not matter.
TEST(ProductVersion, TheSizeOfTheFileDoesNotMatter) {
    PeSpec spec;
    spec.version = ProductVersionSpec("9.8.7.6");
    tkraid::testing::PeLayout layout;
    std::vector<uint8_t> file = BuildPe(spec, &layout);
    // 3 GiB is above the largest signed 32-bit value but still fits the unsigned 32-bit file
    // offset in a section header. An offset held in a signed int would turn negative here.
    const uint64_t far = 0xC0000000u;
    // Everything from the resource section to the end of the file is taken, which relies on that
    // section being the last one.
    const std::vector<uint8_t> resources(file.begin() + static_cast<long>(layout.resourceSection),
                                         file.end());
    struct Case {
        const char *what;
        bool moveResources;
    } const cases[] = {{"followed by a hole to 3 GiB", false}, {"resource section at 3 GiB", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = file;
        if (c.moveResources) {
            bytes.resize(layout.resourceSection);
            // Section headers are 40 bytes long and the resource section has the second one. Its
            // raw data offset is 20 bytes in, stored low byte first: 0xC0000000 becomes 00 00 00
            // C0.
            const size_t rawOffset = layout.sectionTable + 40 + 20;
            for (int i = 0; i < 4; ++i) {
                bytes[rawOffset + i] = static_cast<uint8_t>(far >> (8 * i));
            }
        }
        std::string const path = WriteTempFile("big.dll", bytes);
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        if (c.moveResources) {
            // The write lands far beyond the current end of the file, and the gap reads as zeros
            // without being stored.
            ASSERT_EQ(static_cast<ssize_t>(resources.size()),
                      ::pwrite(fd, resources.data(), resources.size(), static_cast<off_t>(far)));
        }
        // Extends the file to 0xC0010000. In the moved case the resources must fit in the last
        // 0x10000 bytes, or this call would cut off their end.
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(far + 0x10000)));
        ::close(fd);
        Output out;
        EXPECT_EQ(1, GetProductVersion(path.c_str(), out.bytes, 30, 0));
        EXPECT_STREQ("9.8.7.6", out.bytes);
    }
}

TEST(ProductVersion, LengthLimits) {
    // The limit counts characters without the NUL: "12345678" passes with a limit of 8, although 9
    // bytes are written. The empty version passes with 0, and a negative limit refuses the text.
    struct Row {
        std::string version;
        int maxLength;
        int result;
    } const rows[] = {
        {std::string(30, '7'), 30, 1}, // copied with its NUL: 31 bytes
        {std::string(31, '7'), 60, 0}, // over 30 is never accepted
        {"12345678", 5, 0},
        {"12345678", 8, 1},
        {"", 0, 1},
        {"1.0", -1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.version + " max " + std::to_string(row.maxLength));
        PeSpec spec;
        spec.version = ProductVersionSpec(row.version);
        Output out;
        EXPECT_EQ(row.result,
                  GetProductVersion(Pe("len.dll", spec).c_str(), out.bytes, row.maxLength, 0));
        if (row.result == 1) {
            EXPECT_EQ(row.version, std::string(out.bytes));
            // The byte after the NUL shows that nothing more was copied. For the 30-character row
            // the NUL is at index 30 and the guard at 31.
            EXPECT_EQ('#', out.bytes[row.version.size() + 1]);
        } else {
            // A text refused for its length still writes exactly one byte, the NUL, so the caller
            // gets an empty string and not a shortened version.
            EXPECT_EQ('\0', out.bytes[0]);
            EXPECT_EQ('#', out.bytes[1]);
        }
    }
}

// A table key is the language followed by the code page, in hex. A translation entry holds the
// language in its low half, so 0x04B00409 belongs to table 040904b0. The second table's key and
// value name differ in case from the first on purpose, for the tests of case-blind lookup.
tkraid::testing::VersionSpec TwoLanguages() {
    tkraid::testing::VersionSpec spec;
    spec.tables.push_back({"040904b0", {{"ProductVersion", "1.0-en"}}});
    spec.tables.push_back({"040704B0", {{"PRODUCTVERSION", "1.0-de"}}});
    spec.translations = {0x04B00409, 0x04B00407};
    return spec;
}

TEST(ProductVersion, TranslationArgumentReplacesTheFilesFirstTranslation) {
    PeSpec spec;
    spec.version = TwoLanguages();
    std::string const path = Pe("two.dll", spec);
    Output out;
    // With a zero argument the first translation in the file decides, here 0x04B00409, which leads
    // to the English table.
    EXPECT_EQ(1, GetProductVersion(path.c_str(), out.bytes, 30, 0));
    EXPECT_STREQ("1.0-en", out.bytes);
    // Keys are matched without regard to case, as Windows does.
    EXPECT_EQ(1, GetProductVersion(path.c_str(), out.bytes, 30, 0x040704B0));
    EXPECT_STREQ("1.0-de", out.bytes);
    // No table has the key 041104B0. The file does have a translation table, so the lookup gets
    // far enough to empty the output, unlike the cases that leave it untouched.
    EXPECT_EQ(0, GetProductVersion(path.c_str(), out.bytes, 30, 0x041104B0));
    EXPECT_STREQ("", out.bytes);
}

TEST(ProductVersion, FileTranslationHasItsHalvesExchanged) {
    PeSpec spec;
    spec.version = TwoLanguages();
    // Exchanging the halves turns 0x04B00407 into 0x040704B0, the key of the German table. Used as
    // stored, it would name a table 04B00407, which does not exist.
    spec.version.translations = {0x04B00407}; // German first
    Output out;
    EXPECT_EQ(1, GetProductVersion(Pe("de.dll", spec).c_str(), out.bytes, 30, 0));
    EXPECT_STREQ("1.0-de", out.bytes);
}

TEST(ProductVersion, NoTranslationTableMeansNoVersionEvenWithAnArgument) {
    PeSpec spec;
    spec.version = TwoLanguages();
    // The string tables stay in the file, and the argument below names one of them exactly. The
    // call still fails, so an argument replaces a translation that was found but cannot stand in
    // for a missing one.
    spec.version.withVarFileInfo = false;
    Output out;
    EXPECT_EQ(0, GetProductVersion(Pe("novar.dll", spec).c_str(), out.bytes, 30, 0x040904B0));
    EXPECT_TRUE(out.Untouched());
}

TEST(ProductVersion, EveryTruncationIsRefusedOrReadInFull) {
    PeSpec spec;
    spec.version = ProductVersionSpec("2.7.1");
    tkraid::testing::PeLayout layout;
    const std::vector<uint8_t> whole = BuildPe(spec, &layout);
    // Starts with an empty file and grows it one byte at a time, so the cut falls inside every
    // header, directory and node once.
    for (size_t length = 0; length < whole.size(); ++length) {
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(length));
        Output out;
        const int result =
            GetProductVersion(WriteTempFile("cut.dll", part).c_str(), out.bytes, 30, 0);
        // The end of the version tree is the dividing line. One byte short of it, the file counts
        // as having no version; from there on, whatever follows the tree may be missing.
        if (length < layout.versionTree + layout.treeLength) {
            // ASSERT stops at the first bad length, where EXPECT could report a failure for each
            // one that follows.
            ASSERT_EQ(0, result) << "length " << length;
            ASSERT_TRUE(out.Untouched()) << "length " << length;
        } else {
            ASSERT_EQ(1, result) << "length " << length;
            ASSERT_STREQ("2.7.1", out.bytes);
        }
    }
}

// Stores the value low byte first, as PE fields are. There is no bounds check, so all four bytes
// from `at` must lie inside the file.
void Put32(std::vector<uint8_t> &file, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        file[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

TEST(ProductVersion, CorruptedFilesHaveNoVersion) {
    PeSpec spec;
    // The damage table depends on this format: the directory count is at offset 108 of the
    // optional header only in PE32+.
    spec.pe32Plus = true;
    spec.version = ProductVersionSpec("2.7.1");
    tkraid::testing::PeLayout l;
    const std::vector<uint8_t> good = BuildPe(spec, &l);
    const size_t rsrcHeader = l.sectionTable + 40;
    // Each row overwrites four bytes, even where the field is smaller, so a value may have to
    // preserve its neighbour: 0xFFFF0000 | 0x8664 keeps the machine type and changes only the
    // section count. In the resource directory, 0x50 lacks the high bit that marks a subdirectory,
    // so the version type leads to a data entry too early.
    struct Damage {
        const char *what;
        size_t at;
        uint32_t value;
    } const damages[] = {
        {"PE header beyond the file", 0x3C, 0xFFFFFFF0},
        {"PE signature", l.peHeader, 0x00004551},
        {"optional header magic", l.optionalHeader, 0x30B},
        {"two data directories only", l.optionalHeader + 108, 2},
        {"section count beyond the file", l.peHeader + 4, 0xFFFF0000 | 0x8664},
        {"resource section raw data beyond the file", rsrcHeader + 20, 0xFFFFFF00},
        {"resource section without raw data", rsrcHeader + 16, 0},
        {"root directory entry count", l.resourceSection + 12, 0xFFFFFFFF},
        {"version data entry RVA outside every section", l.resourceSection + 0x50, 0x90000},
        {"version data size beyond the section", l.resourceSection + 0x54, 0x7FFFFFFF},
        {"version type points at a data entry", l.resourceSection + 0x1C, 0x50},
        {"root node longer than its data", l.versionTree, 0xFFFF},
        {"root node key", l.versionTree + 6, 0x00580058},
        {"root node shorter than its header", l.versionTree, 4},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        // Starting from the good file each time keeps the damages apart, so a refusal can only
        // come from the row being tested.
        std::vector<uint8_t> bad = good;
        Put32(bad, d.at, d.value);
        Output out;
        EXPECT_EQ(0, GetProductVersion(WriteTempFile("bad.dll", bad).c_str(), out.bytes, 30, 0));
        EXPECT_TRUE(out.Untouched());
    }
}

TEST(ProductVersion, DamagedStringsAreNotFound) {
    PeSpec spec;
    spec.version = ProductVersionSpec("2.7.1");
    tkraid::testing::PeLayout l;
    std::vector<uint8_t> bad = BuildPe(spec, &l);
    // Every unit of the tree after the root's key made non-zero: no key or
    // text ends inside its node any more.
    for (size_t at = l.versionTree + 40 + 52; at + 1 < l.versionTree + l.treeLength; at += 2) {
        // Only a unit with both bytes zero ends a text. The digit '2' is stored as 32 00 and stays
        // as it is.
        if (bad[at] == 0 && bad[at + 1] == 0) {
            bad[at] = 'A';
        }
    }
    Output out;
    EXPECT_EQ(0, GetProductVersion(WriteTempFile("strings.dll", bad).c_str(), out.bytes, 30, 0));
}

TEST(ProductVersion, TheLibrarysOwnFileCarriesTheProductVersion) {
    Output out;
    ASSERT_EQ(1, GetProductVersion(TKRAID_SHARED_LIBRARY_PATH, out.bytes, 30, 0));
    EXPECT_STREQ(TKRAID_PRODUCT_VERSION, out.bytes);

    // Linked into this program, the library's module is the program itself.
    char path[4096];
    ASSERT_TRUE(tkraid::platform::GetLibraryModulePath(path, sizeof path));
    Output self;
    // This reads the test program's own file, so the program must be built with the version data
    // too, not only the shared library.
    EXPECT_EQ(1, GetProductVersion(path, self.bytes, 30, 0));
    EXPECT_STREQ(TKRAID_PRODUCT_VERSION, self.bytes);
    // Three bytes cannot hold the path, and the call reports failure instead of returning a
    // shortened one.
    EXPECT_FALSE(tkraid::platform::GetLibraryModulePath(path, 3));
}

TEST(VersionQuery, FixedInfoTranslationAndTexts) {
    PeSpec spec;
    spec.version = TwoLanguages();
    std::string const path = Pe("query.dll", spec);
    const uint32_t size = tkraid::platform::GetFileVersionInfoSize(path.c_str());
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> block(size);
    // The reported size is the minimum: a buffer one byte smaller is refused.
    EXPECT_FALSE(tkraid::platform::GetFileVersionInfo(path.c_str(), size - 1, block.data()));
    ASSERT_TRUE(tkraid::platform::GetFileVersionInfo(path.c_str(), size, block.data()));

    void *value = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(tkraid::platform::QueryVersionValue(block.data(), "\\", &value, &length));
    ASSERT_EQ(52u, length);
    uint32_t signature = 0;
    // Copying the signature out avoids assuming that the returned pointer is aligned for a 32-bit
    // read.
    std::memcpy(&signature, value, 4);
    EXPECT_EQ(0xFEEF04BDu, signature);

    ASSERT_TRUE(tkraid::platform::QueryVersionValue(block.data(), "\\VarFileInfo\\Translation",
                                                    &value, &length));
    // Two translations of four bytes each. Here the length counts bytes, whereas for the text
    // below it counts characters.
    EXPECT_EQ(8u, length);

    ASSERT_TRUE(tkraid::platform::QueryVersionValue(
        block.data(), "\\stringfileinfo\\040704b0\\ProductVersion", &value, &length));
    EXPECT_STREQ("1.0-de", static_cast<const char *>(value));
    EXPECT_EQ(7u, length); // characters with the NUL

    EXPECT_FALSE(tkraid::platform::QueryVersionValue(
        block.data(), "\\StringFileInfo\\040904b0\\Missing", &value, &length));
    // "04090" is only the beginning of the key 040904b0. A key has to match over its full length.
    EXPECT_FALSE(tkraid::platform::QueryVersionValue(block.data(), "\\StringFileInfo\\04090",
                                                     &value, &length));
}

} // namespace

} // namespace tkraid::testing
