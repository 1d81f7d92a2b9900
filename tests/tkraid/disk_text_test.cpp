// What the listings show of what disks hold: a failed disk as failed, and
// names of any bytes decoded for JSON and escaped for the terminal.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "TKRaidAPI.h"
#include "support/lab_machine.h"
#include "support/requests.h"

namespace tkraid::testing {
namespace {

using ToolDiskText = ToolsTest;

TEST_F(ToolDiskText, AFailedDiskIsShownFailedAndRefused) {
    LabMachine m(3, "16M");
    ASSERT_TRUE(m.Ok());
    // The disk is failed before any listing is taken; disks 0 and 1 stay good, and disk 0 serves
    // below as the comparison.
    ASSERT_EQ(m.Lab({"fail", "2"}).exitCode, 0);
    const auto disks = m.Json({"disks", "--json"})["disks"];
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[2]["status"], "Failed");
    EXPECT_EQ(disks[2]["failed"], true);
    EXPECT_EQ(disks[2]["status_bits"], 1);
    EXPECT_EQ(disks[2]["available"], false);
    EXPECT_EQ(disks[2]["system"], false);
    EXPECT_EQ(disks[0]["failed"], false);
    EXPECT_EQ(disks[0]["available"], true);
    const ProcessResult table = m.Tool({"disks"});
    EXPECT_TRUE(Contains(table.out, "Failed")) << table.out;

    // Disk 0 is available, so the failed disk 2 alone is the ground for the refusal, and the
    // listing afterwards shows that no array was left behind.
    const ProcessResult create =
        m.Tool({"create", "x", "--level", "raid1", "--disks", "0,2", "--yes"});
    EXPECT_EQ(create.exitCode, 1);
    EXPECT_TRUE(Contains(create.err, "disk 2 has failed")) << create.err;
    EXPECT_TRUE(m.Json({"arrays", "--json"})["arrays"].empty());
}

// An array whose name holds a Windows-1252 letter and terminal escape
// sequences, defined through the library as a foreign tool could.
void DefineHostileArray(const std::string &machine, const std::string &name) {
    // The library runs inside the test process here, not in a child, so the machine is named
    // through this process's environment; it is unset at the end so that later calls do not
    // inherit it.
    setenv("TKRAID_MACHINE", machine.c_str(), 1);
    std::array<ControllerHandle, 32> handles{};
    int count = 0;
    ASSERT_TRUE(GetAllRaidDeviceHandle(handles.data(), &count, 1));
    ASSERT_GE(count, 1);
    RaidRequest request = MakeRequest(name.c_str(), TKRAID_TYPE_RAID0, {0, 1}, 6);
    DiskArrayInfo array{};
    EXPECT_GE(CreateNewRaid(handles[0], &request, &array), 0);
    CloseRaidHandle(handles.data(), count);
    unsetenv("TKRAID_MACHINE");
}

TEST_F(ToolDiskText, NamesOfAnyBytesReachNoTerminalAndKeepJsonValid) {
    LabMachine m(2, "16M");
    ASSERT_TRUE(m.Ok());
    // 0xC4 is Ä in Windows-1252, ESC ]0;x BEL would set a terminal's title, and ESC [31m would
    // turn its text red.
    const std::string name = "\xC4\x1B]0;x\x07\x1B[31m";
    DefineHostileArray(m.Dir(), name);

    for (const char *listing : {"arrays", "disks"}) {
        const ProcessResult table = m.Tool({listing});
        EXPECT_EQ(table.exitCode, 0) << listing << table.err;
        EXPECT_FALSE(Contains(table.out, "\x1B")) << listing << ": " << table.out;
        EXPECT_FALSE(Contains(table.out, "\x07")) << listing;
        // The letter comes out as UTF-8 (C3 84), while each control byte becomes four printable
        // characters: a backslash, x and two hex digits.
        EXPECT_TRUE(Contains(table.out, "\xC3\x84\\x1b]0;x\\x07\\x1b[31m")) << table.out;
    }
    const auto arrays = m.Json({"arrays", "--json"})["arrays"];
    ASSERT_EQ(arrays.size(), 1u);
    // Once parsed, the JSON gives back the real control characters; only the letter differs from
    // the stored bytes, being decoded to UTF-8.
    EXPECT_EQ(arrays[0]["name"], "\xC3\x84\x1B]0;x\x07\x1B[31m");
    // The hex form gives the bytes as stored: it starts with c4, not c3 84.
    EXPECT_EQ(arrays[0]["name_hex"], "c4 1b 5d 30 3b 78 07 1b 5b 33 31 6d");
    const auto disks = m.Json({"disks", "--json"})["disks"];
    EXPECT_EQ(disks[0]["array_hex"], "c4 1b 5d 30 3b 78 07 1b 5b 33 31 6d");

    // The name is found by its real text; the escaped text the tables show
    // is another name, refused, and quoted escaped again.
    const ProcessResult shown = m.Tool({"show", "\xC3\x84\\x1b]0;x\\x07\\x1b[31m"});
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_FALSE(Contains(shown.err, "\x1B")) << shown.err;
    // The backslashes typed in the argument are escaped in their turn, so \x1b in the request is
    // quoted as \\x1b.
    EXPECT_TRUE(Contains(shown.err, "there is no array named \"\xC3\x84\\\\x1b]0;x")) << shown.err;
    const ProcessResult found = m.Tool({"show", "\xC3\x84\x1B]0;x\x07\x1B[31m"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_FALSE(Contains(found.out, "\x1B")) << found.out;
    EXPECT_TRUE(Contains(found.out, "\xC3\x84\\x1b]0;x\\x07\\x1b[31m")) << found.out;
}

// A name with a backslash: found by its real text, never by the escaped one;
// the real text in JSON, the event log, the program's environment and the
// metrics (escaped there only as their format wants), escaped on the terminal.
TEST_F(ToolDiskText, NamesAreFoundAndCarriedAsTheyAre) {
    LabMachine m(3, "16M");
    ASSERT_TRUE(m.Ok());
    // The name is three characters, a, backslash, b; its escaped form has two backslashes and so
    // four characters.
    const std::string name = "a\\b", escaped = "a\\\\b";
    ASSERT_EQ(m.Tool({"create", name, "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode, 0);
    struct Lookup {
        std::string which;
        int exitCode;
    };
    // The third lookup finds the same array by its index. Each lookup must end alike in both the
    // tool and the lab command.
    for (const Lookup &l : std::vector<Lookup>{{name, 0}, {escaped, 1}, {"0", 0}}) {
        const ProcessResult r = m.Tool({"show", l.which});
        EXPECT_EQ(r.exitCode, l.exitCode) << l.which << r.err;
        const ProcessResult lab = m.Lab({"dirty", l.which});
        EXPECT_EQ(lab.exitCode, l.exitCode) << l.which << lab.err;
    }
    EXPECT_EQ(m.Json({"arrays", "--json"})["arrays"][0]["name"], name);
    // The spaces on both sides make the match cover the whole name, not a part of a longer one.
    EXPECT_TRUE(Contains(m.Tool({"arrays"}).out, " " + escaped + " "));

    const std::string log = m.Scratch("events.jsonl"), metrics = m.Scratch("metrics"),
                      program = m.Scratch("record"), recorded = m.Scratch("recorded.txt");
    std::filesystem::create_directories(metrics);
    // printf '%s\n' writes the value as it is, whereas some shells' echo would turn \b into a
    // backspace. The temporary stream closes at the end of the statement, so the script is
    // complete before it is run.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$TKRAID_ARRAY_NAME\" >> '" << recorded
                           << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const ProcessResult round = m.Tool({"monitor", "--once", "--test", "--no-syslog", "--event-log",
                                        log, "--textfile", metrics, "--program", program});
    ASSERT_EQ(round.exitCode, 0) << round.err;
    // The log holds one JSON object per line, so only the text up to the first newline is parsed.
    const auto event = nlohmann::json::parse(ReadFile(log).substr(0, ReadFile(log).find('\n')));
    EXPECT_EQ(event["array"]["name"], name) << event;
    // The event's text is a sentence meant for display and carries the escaped name, unlike the
    // name field beside it.
    EXPECT_TRUE(Contains(event["text"].get<std::string>(), "\"" + escaped + "\"")) << event;
    const std::string names = ReadFile(recorded);
    EXPECT_TRUE(Contains(names, name + "\n") && !Contains(names, escaped)) << names;
    // The metrics format writes a backslash in a label value as two, which here gives the same
    // text as the terminal's escaping.
    EXPECT_TRUE(Contains(ReadFile(metrics + "/tkraid.prom"), "name=\"" + escaped + "\""));
}

TEST_F(ToolDiskText, ShowGivesAnArraySlotBySlotAndADisksRecord) {
    LabMachine m(5, "16M");
    ASSERT_TRUE(m.Ok());
    ASSERT_EQ(
        m.Tool({"create", "r10", "--level", "raid10", "--disks", "0,1,2,3", "--yes"}).exitCode, 0);
    const auto array = m.Json({"show", "r10", "--json"})["array"];
    // The members come from the other listing, so the loop checks that both commands give the same
    // disks in the same slot order.
    const auto members = m.Json({"arrays", "--json"})["arrays"][0]["members"];
    ASSERT_EQ(array["slots"].size(), 4u);
    for (std::size_t s = 0; s < 4; ++s) {
        EXPECT_EQ(array["slots"][s]["disk"], members[s]);
        EXPECT_EQ(array["slots"][s]["member_state"], "current");
        EXPECT_FALSE(array["slots"][s]["serial"].get<std::string>().empty());
    }
    EXPECT_EQ(array["mirror_pairs"], nlohmann::json::parse("[[0,1],[2,3]]"));
    // Asked for by index this time; the text form must tell the same pairs as the JSON.
    const ProcessResult text = m.Tool({"show", "0"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(Contains(text.out, "Mirror pairs: slots 0+1, slots 2+3")) << text.out;

    const auto member = m.Json({"show", "disk", "1", "--json"})["disk"];
    EXPECT_EQ(member["configuration_block"]["array_name"], "r10");
    EXPECT_EQ(member["configuration_block"]["raid_type"], 2);
    // Only the types of these two are checked, not their values.
    EXPECT_TRUE(member["ncq"].is_boolean());
    EXPECT_TRUE(member["link_speed"].is_number());
    // Disk 4 is the one disk left out of the array, so it has no configuration block and all of it
    // is free: 16 MiB is 16 * 1024 KiB at 2 sectors each, 32768 sectors.
    const auto plain = m.Json({"show", "disk", "4", "--json"})["disk"];
    EXPECT_TRUE(plain["configuration_block"].is_null());
    EXPECT_EQ(plain["free_sectors"], 16 * 1024 * 2);
    // The machine's five disks are numbered 0 to 4, so disk 9 does not exist.
    EXPECT_EQ(m.Tool({"show", "disk", "9"}).exitCode, 1);
    EXPECT_EQ(m.Tool({"show", "nosuch"}).exitCode, 1);
}

} // namespace
} // namespace tkraid::testing
