// The parts of tkraid that need no controller: parsing, the request checks,
// tables and the progress lines.
#include <gtest/gtest.h>

#include "array_reference.h"
#include "create/create.h"
#include "format.h"
#include "inventory/levels.h"
#include "levels.h"
#include "progress_display.h"
#include "request_check.h"
#include "support/create_fake_driver.h"
#include "support/requests.h"
#include "support/tool_process.h"
#include "table.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace tkraid::testing {
namespace {

// Pins down the tool's behaviour with plain inputs and expected values, so most cases need no
// set-up beyond a literal. Parsers return an optional code, whereas the request checks return an
// optional refusal text, so there an empty result means the input was accepted. Table and progress
// output is compared as text, with progress first written to a temporary file and read back. The
// last three tests run the tool's own rules beside the library's over whole ranges of inputs, so a
// change to either side alone fails here. Only the RAID 10 comparison uses a fake driver, which
// supplies the disks and their channels.
TEST(ToolParse, LevelsAndBlockSizes) {
    EXPECT_EQ(ParseLevel("raid0"), 0u);
    EXPECT_EQ(ParseLevel("RAID1"), 1u);
    EXPECT_EQ(ParseLevel("raid10"), 2u);
    EXPECT_EQ(ParseLevel("jbod"), 3u);
    EXPECT_EQ(ParseLevel("raid5"), 4u);
    EXPECT_FALSE(ParseLevel("raid6"));
    EXPECT_FALSE(ParseLevel(""));

    // The code is the power of two of the size in KiB: 4 is 2 to the 2nd and 128 is 2 to the 7th.
    // A bare number counts as KiB, and the suffix may be K, k or KB.
    const std::pair<const char *, unsigned> blocks[] = {{"4K", 2}, {"8k", 3},  {"16KB", 4},
                                                        {"32", 5}, {"64K", 6}, {"128K", 7}};
    for (const auto &[text, code] : blocks) {
        EXPECT_EQ(ParseBlockSize(text), code) << text;
    }
    // 2K and 256K lie just outside the accepted range. A unit without a number, another unit and
    // hexadecimal are refused too.
    for (const char *bad : {"2K", "256K", "K", "", "64M", "0x40"}) {
        EXPECT_FALSE(ParseBlockSize(bad)) << bad;
    }
}

TEST(ToolParse, HumanSizes) {
    // The argument counts 512-byte sectors: 131072 of them are 67108864 bytes, which is 64.0 MiB.
    // KiB is the smallest unit, so one sector reads 0.5 KiB and zero still carries a unit.
    EXPECT_EQ(HumanSize(131072), "64.0 MiB");
    EXPECT_EQ(HumanSize(976773168), "465.8 GiB");
    EXPECT_EQ(HumanSize(1), "0.5 KiB");
    EXPECT_EQ(HumanSize(0), "0.0 KiB");
}

TEST(ToolParse, FieldTextStopsAtZeroOrEnd) {
    // All 16 bytes are used, so there is no terminating zero and the length argument alone must
    // stop the read.
    const char full[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                           'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    EXPECT_EQ(FieldText(full, 16), "abcdefghijklmnop");
    const char shortName[16] = "mirror";
    EXPECT_EQ(FieldText(shortName, 16), "mirror");
}

TEST(ToolParse, NamesFromDisksAreWindowsCodePageText) {
    struct Case {
        std::string bytes, utf8, shown;
    };
    // Cp1252ToUtf8 only converts, so control bytes pass through it. DisplayText also escapes them,
    // which keeps a name read from a disk from sending control sequences to the terminal. It
    // doubles backslashes, so a real backslash cannot be mistaken for the start of an escape. Byte
    // 0x81 has no character in the code page: it converts to U+0081 but is shown as \x81.
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"\xC4rger", "\xC3\x84rger", "\xC3\x84rger"},                 // Ä
        {"\x80\x9F", "\xE2\x82\xAC\xC5\xB8", "\xE2\x82\xAC\xC5\xB8"}, // € Ÿ
        {"\x1B]0;owned\x07", "\x1B]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"\x1B[31mred", "\x1B[31mred", "\\x1b[31mred"},
        {"a\\b\x7F\x81", "a\\b\x7F\xC2\x81", "a\\\\b\\x7f\\x81"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Cp1252ToUtf8(c.bytes), c.utf8) << c.shown;
        EXPECT_EQ(DisplayText(c.bytes), c.shown);
    }
    // The literal is split because a hex escape takes in every hex digit that follows, and "\xC4A"
    // would be read as one oversized character.
    EXPECT_EQ(HexBytes("\xC4"
                       "A"),
              "c4 41");
}

TEST(ToolTable, WidthsCountCharactersAndPipesAreNotCut) {
    // The name with the umlaut is six bytes but five characters. Counting bytes would widen the
    // column to six and put the second column out of line.
    Table t{{"NAME", "X"}, {false, false}, {{"\xC3\x84rger", "1"}, {"abcde", "2"}}, 0};
    EXPECT_EQ(t.Render(), "NAME   X\n\xC3\x84rger  1\nabcde  2\n");
    Table wide{{"MODEL", "X"}, {false, false}, {{std::string(100, 'm'), "1"}}, 0};
    // The search starts at offset 10 and finds the end of the padded header line, so its position
    // is that line's length. A missing newline gives npos, which fails the comparison as well.
    EXPECT_LE(wide.Render().find('\n', 10), 81u);
    EXPECT_NE(wide.Render(Table::kUnlimited).find(std::string(100, 'm')), std::string::npos);
}

TEST(ToolRequest, DiskCountsPerLevel) {
    struct Case {
        unsigned type;
        std::size_t count;
        bool ok;
        const char *words; // part of the refusal
    };
    // The types are the codes ParseLevel returns, so 2 is RAID 10 and 3 is JBOD. Each level has a
    // case at its smallest allowed count and one just below it; RAID 1 and RAID 10 also have a
    // wrong count above theirs.
    const Case cases[] = {
        {1, 2, true, ""},
        {1, 3, false, "RAID 1 takes exactly two disks"},
        {1, 1, false, "RAID 1 takes exactly two disks"},
        {2, 4, true, ""},
        {2, 6, true, ""},
        {2, 5, false, "RAID 10 takes an even number of disks, at least four"},
        {2, 2, false, "at least four"},
        {0, 2, true, ""},
        {0, 1, false, "RAID 0 takes at least two disks"},
        {3, 2, true, ""},
        {3, 1, false, "JBOD takes at least two disks"},
        {4, 3, true, ""},
        {4, 2, false, "RAID 5 takes at least three disks"},
    };
    for (const Case &c : cases) {
        const auto why = CheckDiskCount(c.type, c.count);
        EXPECT_EQ(!why.has_value(), c.ok) << c.type << " " << c.count;
        if (why) {
            EXPECT_NE(why->find(c.words), std::string::npos) << *why;
        }
    }
}

TEST(ToolRequest, NamesAndDiskLists) {
    // The result is the refusal, so EXPECT_FALSE means the name is accepted. The two long names
    // have 16 and 17 characters, one on each side of the limit.
    EXPECT_FALSE(CheckArrayName("mirror"));
    EXPECT_FALSE(CheckArrayName("sixteen-chars-ok"));
    const auto tooLong = CheckArrayName("seventeen-chars-x");
    ASSERT_TRUE(tooLong);
    EXPECT_NE(tooLong->find("at most 16"), std::string::npos);
    EXPECT_TRUE(CheckArrayName(""));
    EXPECT_TRUE(CheckArrayName("tab\there"));
    // A name made only of digits is refused because a reference of digits is taken as an array
    // number, so such a name could not be used to reach its array.
    EXPECT_TRUE(CheckArrayName("42"));
    EXPECT_FALSE(CheckArrayName("raid1"));
    for (const char *fine : {"two words", "~x"}) {
        EXPECT_FALSE(CheckArrayName(fine)) << fine;
    }
    for (const char *bad : {"del\x7f", "\xC3\x84rger", "a/b", "\x1f"}) {
        EXPECT_TRUE(CheckArrayName(bad)) << bad;
    }

    std::vector<std::uint32_t> ids;
    // Ids run from 0 to 13, so 13 passes here and 14 is among the refused lists below.
    EXPECT_FALSE(ParseDiskList("0,1,13", ids));
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 13}));
    for (const char *bad : {"", "0,", ",1", "0,,1", "14", "a", "1,-2", "0 1"}) {
        EXPECT_TRUE(ParseDiskList(bad, ids)) << bad;
    }
    const auto twice = ParseDiskList("2,3,2", ids);
    ASSERT_TRUE(twice);
    EXPECT_NE(twice->find("disk 2 is listed twice"), std::string::npos);
}

// Arrays named on a command line: all digits is the number, anything else
// the real name; what a printed command names an array by.
TEST(ToolRequest, ArrayReferences) {
    for (const auto &[which, number] : std::vector<std::pair<std::string, bool>>{
             {"0", true}, {"42", true}, {"", false}, {"4a", false}, {" 4", false}}) {
        EXPECT_EQ(IsNumberReference(which), number) << which;
    }
    // The empty entry must keep its place, as the result is an index into this list: array 5 is
    // found at row 2, not row 1.
    const ListedArrays arrays{ArrayKey{3, "data"}, std::nullopt, ArrayKey{5, "12"},
                              ArrayKey{9, "e\x1b"}};
    struct Lookup {
        std::string which;
        std::optional<std::size_t> row;
        const char *problem; // part of the refusal
    };
    const Lookup lookups[] = {
        {"data", 0, ""},
        {"5", 2, ""},
        {"3", 0, ""},
        {"12", std::nullopt, "there is no array 12;"}, // a name of digits goes by its number
        {"", std::nullopt, "there is no array named \"\";"},
        {"e\x1b", 3, ""},
        {"e\\x1b", std::nullopt, "named \"e\\\\x1b\""}, // the real name, not the escaped text
        {"x\x1b[2J", std::nullopt, "named \"x\\x1b[2J\""},
    };
    for (const Lookup &l : lookups) {
        std::string problem;
        EXPECT_EQ(FindListedArray(arrays, l.which, &problem), l.row) << l.which;
        EXPECT_TRUE(Contains(problem, l.problem)) << problem;
    }
    // A name quoted in a message goes through the same escaping, so the escape byte comes out as
    // the text \x1b.
    EXPECT_TRUE(Contains(SeveralHoldersProblem(0, 1, "x\x1b]0;"),
                         "controllers 0 and 1 both have an array named \"x\\x1b]0;\""));

    // Plain names are printed as they are, and a space or a leading tilde brings double quotes.
    // Characters that keep a meaning inside shell double quotes, control and non-ASCII bytes, a
    // leading dash, all digits and an empty name make it fall back to the number, here 7.
    const std::pair<const char *, const char *> typed[] = {
        {"data", "data"},
        {"my-array_1.x", "my-array_1.x"},
        {"two words", "\"two words\""},
        {"~home", "\"~home\""},
        {"", "7"},
        {"123", "7"},
        {"-rf", "7"},
        {"a\"b", "7"},
        {"a\\b", "7"},
        {"a`b", "7"},
        {"a$b", "7"},
        {"tab\tx", "7"},
        {"del\x7f", "7"},
        {"\xC3\x84rger", "7"},
    };
    for (const auto &[name, shown] : typed) {
        EXPECT_EQ(TypedArray({7, name}), shown) << name;
    }

    // The record starts zeroed, so copying five bytes leaves a zero after them to end the name.
    // The key holds the name in UTF-8, the form the lookups compare.
    DiskArrayInfo record{};
    record.ArrayId = 4;
    std::memcpy(record.Name, "\xC4rger", 5);
    const ArrayKey key = ArrayKeyOf(record);
    EXPECT_EQ(key.number, 4u);
    EXPECT_EQ(key.name, "\xC3\x84rger");
}

TEST(ToolTable, AlignsAndFitsEightyColumns) {
    Table t{{"ID", "MODEL", "SIZE"}, {true, false, true}, {}, 1};
    t.rows.push_back({"0", "short", "64.0 MiB"});
    t.rows.push_back(
        {"12", "a model name far too long to show whole on one terminal line at all", "465.8 GiB"});
    const std::string out = t.Render(40);
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) {
        all.push_back(line);
    }
    // One header line and two rows: the long model name must be cut, not wrapped onto a further
    // line.
    ASSERT_EQ(all.size(), 3u);
    for (const auto &l : all) {
        EXPECT_LE(l.size(), 40u) << l;
    }
    EXPECT_EQ(all[1].substr(0, 2), " 0");
    EXPECT_NE(all[2].find('~'), std::string::npos); // cut short, and says so
    // Right-aligned sizes end in the same column.
    EXPECT_EQ(all[1].size(), all[2].size());
}

// Feeds percentage and phase pairs to a display that is told it has no terminal, ends it with the
// given outcome, and returns all it wrote.
std::string DrivePlain(const std::vector<std::pair<unsigned, unsigned>> &messages, bool ok) {
    std::FILE *f = std::tmpfile();
    {
        // The inner scope destroys the display before the stream is rewound and closed, so it
        // never outlives the file it writes to.
        ProgressDisplay d(f, false, 3, 0);
        for (auto [p, phase] : messages) {
            d.Update(p, phase);
        }
        d.Finish(ok);
    }
    // Going from writing to reading on one stream needs a reposition or a flush between them; this
    // also returns to the start.
    std::rewind(f);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) {
        out += buf;
    }
    std::fclose(f);
    return out;
}

TEST(ToolProgress, PlainLinesOffATerminal) {
    EXPECT_EQ(DrivePlain({{0, 3}, {37, 3}, {99, 3}}, true),
              "rebuilding: 0%\nrebuilding: 37%\nrebuilding: 99%\nrebuilding: 100%\n");
    // A stopped run does not claim to be complete; the phase follows the messages.
    EXPECT_EQ(DrivePlain({{10, 1}, {20, 1}}, false), "migrating: 10%\nmigrating: 20%\n");
    // Percentages past 100 (uncapped totals) are shown as 100.
    EXPECT_EQ(DrivePlain({{125, 4}}, true), "resynchronising: 100%\n");
    // A line per 10 % at most, the end always; a stopped run shows where it stopped.
    std::vector<std::pair<unsigned, unsigned>> every;
    for (unsigned p = 0; p <= 34; ++p) {
        every.push_back({p, 3});
    }
    // 34 is within ten points of the printed 30, so it appears only when Finish reports where the
    // run stopped. In the longer run below 95 follows it, and 34 is never printed.
    EXPECT_EQ(DrivePlain(every, false), "rebuilding: 0%\nrebuilding: 10%\nrebuilding: 20%\n"
                                        "rebuilding: 30%\nrebuilding: 34%\n");
    every.push_back({95, 3});
    every.push_back({100, 3});
    // 100 is printed although it is only five points after 95, and Finish does not repeat it.
    EXPECT_EQ(DrivePlain(every, true), "rebuilding: 0%\nrebuilding: 10%\nrebuilding: 20%\n"
                                       "rebuilding: 30%\nrebuilding: 95%\nrebuilding: 100%\n");
}

TEST(ToolProgress, BarLineShowsPhaseRateAndTimeLeft) {
    // The bar has 30 cells, so 50 % fills 15 of them. The rate is in bytes per second and the time
    // in seconds: 65 becomes 01:05, and a negative time, as in the next call, shows as dashes.
    const std::string line = ProgressDisplay::BarLine("rebuilding", 50, 2.0 * 1024 * 1024, 65);
    EXPECT_NE(line.find("rebuilding"), std::string::npos);
    EXPECT_NE(line.find("[###############...............]"), std::string::npos);
    EXPECT_NE(line.find(" 50%"), std::string::npos);
    EXPECT_NE(line.find("2.0 MiB/s"), std::string::npos);
    EXPECT_NE(line.find("01:05 left"), std::string::npos);
    // 79 characters leave the last column of an 80-column terminal free, so the line does not
    // wrap.
    EXPECT_LE(line.size(), 79u);
    EXPECT_NE(ProgressDisplay::BarLine("migrating", 0, 0, -1).find("--:-- left"),
              std::string::npos);
    // The final line gives the time taken instead of the time left.
    const std::string last = ProgressDisplay::BarLine("migrating", 100, 0, 3725, true);
    EXPECT_NE(last.find("in 1:02:05"), std::string::npos) << last;
    EXPECT_EQ(last.find("left"), std::string::npos) << last;
}

// tkraid checks a request before the library does: both must draw the line
// between a good and a bad number of disks in the same place for every type.
TEST(ToolRequest, DiskCountsAgreeWithTheLibrary) {
    for (std::uint32_t type = 0; type <= TKRAID_TYPE_FREE_SPACE; ++type) {
        for (int count = 0; count <= 14; ++count) {
            // Only the type and count are set. The comparison holds as long as the library's check
            // refuses nothing because of the other fields, such as the disk ids, which are all
            // zero here.
            RaidRequest request{};
            request.RaidType = type;
            request.DiskCount = count;
            const bool library = tkraid::CheckRaidRequest(request) != 0;
            EXPECT_EQ(!CheckDiskCount(type, std::size_t(count)).has_value(), library)
                << "type " << type << ", " << count << " disks";
        }
    }
}

// The progress tkraid shows is counted over the member length the library's
// loops and progress queries use.
TEST(ToolRequest, MemberLengthAgreesWithTheLibrary) {
    for (std::uint32_t type :
         {TKRAID_TYPE_RAID0, TKRAID_TYPE_RAID1, TKRAID_TYPE_RAID10, TKRAID_TYPE_RAID5}) {
        for (std::uint8_t members = 2; members <= 14; ++members) {
            // Counts the type cannot have are skipped, as a member length means nothing for them.
            if (!tkraid::MemberCountFits(type, members)) {
                continue;
            }
            DiskArrayInfo array{};
            array.RaidType = std::uint8_t(type);
            array.MemberCount = members;
            // Divided by 3, for example, this gives 2,333,334 with 1 left over, so a difference in
            // rounding between the two sides would show.
            array.SizeSectors = 7'000'003u; // leaves a remainder for most counts
            EXPECT_EQ(ArrayMemberLength(array), tkraid::MemberLength(array))
                << "type " << type << ", " << int(members) << " members";
        }
    }
}

// The create question shows the slots the library will give the disks; tkraid
// works them out itself, as no export tells them before the array is made.
// Both must agree for every channel layout and with or without a source disk.
TEST(ToolRequest, Raid10SlotOrderAgreesWithTheLibrary) {
    FakeCreateDriverScope scope;
    for (std::size_t count : {2u, 4u, 6u}) {
        // Four channels for each disk give 4 to the power of count layouts: 16, 256 and 4096.
        std::size_t layouts = 1;
        for (std::size_t i = 0; i < count; ++i) {
            layouts *= 4;
        }
        for (std::size_t layout = 0; layout < layouts; ++layout) {
            std::vector<std::uint8_t> channelOf;
            scope.driver.disks.clear();
            // The layout number is read as base-4 digits, lowest first, one per disk id. With four
            // disks, layout 27 puts disks 0 to 3 on channels 3, 2, 1 and 0.
            for (std::size_t id = 0, rest = layout; id < count; ++id, rest /= 4) {
                channelOf.push_back(std::uint8_t(rest % 4));
                scope.driver.disks.push_back(MakeDisk(std::uint8_t(id), 9000, channelOf.back()));
            }
            std::vector<std::uint32_t> disks(count);
            for (std::size_t i = 0; i < count; ++i) {
                disks[i] = std::uint32_t(count - 1 - i); // not in channel order
            }
            // -1 stands for no source disk; the other values are positions in the disks list, not
            // disk ids.
            for (int source = -1; source < int(count); ++source) {
                std::vector<std::uint32_t> asked = disks;
                if (source >= 0) {
                    // The library is given the source as the first disk of the request, while
                    // SlotOrder gets the list unswapped and the source by its id. With four disks
                    // and source 2, the list 3, 2, 1, 0 is asked as 1, 2, 3, 0.
                    std::swap(asked[0], asked[std::size_t(source)]);
                }
                RaidRequest request = MakeRequest("", TKRAID_TYPE_RAID10, asked, 0);
                tkraid::OrderRaid10Members(nullptr, request, source >= 0);
                // OrderRaid10Members rearranges the ids inside the request, so they are copied out
                // only after the call.
                const std::vector<std::uint32_t> library(request.DiskIds, request.DiskIds + count);
                const std::optional<std::uint32_t> from =
                    source >= 0 ? std::optional<std::uint32_t>(disks[std::size_t(source)])
                                : std::nullopt;
                // ASSERT ends the test at the first mismatch, as one wrong rule could otherwise
                // report thousands of the 30,000 combinations.
                ASSERT_EQ(SlotOrder(TKRAID_TYPE_RAID10, disks, from, channelOf), library)
                    << count << " disks, layout " << layout << ", source " << source;
            }
        }
    }
}

} // namespace
} // namespace tkraid::testing
