// How tkraid meets a mistyped command line and a machine it cannot open:
// the word that is wrong, the nearest command, options in either place, and
// the machine's own error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/lab_machine.h"

namespace tkraid::testing {
namespace {

using ToolCommandLine = ToolsTest;

// Each of these command lines is refused before any machine is named, so the tests need the built
// programs but no emulated machine. Exit code 2 marks a wrong command line; a refusal by the
// machine gives 1, as in TheMachinesOwnErrorIsShown.
TEST_F(ToolCommandLine, UnknownWordsAreNamedWithTheNearestCommand) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The expected words are fragments looked for anywhere in standard error. The first two cases
    // are one letter short of a real command, so a suggestion must follow.
    const std::vector<Case> cases = {
        {{"disk"}, "unknown command \"disk\"; did you mean \"disks\"?"},
        {{"arays"}, "did you mean \"arrays\"?"},
        {{"frob"}, "unknown command \"frob\""},
        {{"help", "frob"}, "unknown command \"frob\""},
        {{"disks", "--bogus"}, "tkraid: "},
        {{"--json", "create", "x", "--resume"}, "tkraid: create: --json goes with"},
        {{"rebuild", "0"}, "tkraid: rebuild: --disk N"},
    };
    for (const Case &c : cases) {
        const ProcessResult r = RunProcess(TkraidBinary(), c.args);
        EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(c.args);
        EXPECT_TRUE(Contains(r.err, c.says)) << ::testing::PrintToString(c.args) << ": " << r.err;
        // Searching backwards from position 0 can match only at the very start, so the result is 0
        // when the message begins with the program's name and npos otherwise.
        EXPECT_EQ(r.err.rfind("tkraid: ", 0), 0u) << r.err;
    }
    // The table can only ask for text that is present, so the absence of a suggestion needs a run
    // of its own.
    EXPECT_FALSE(Contains(RunProcess(TkraidBinary(), {"frob"}).err, "did you mean"));
}

TEST_F(ToolCommandLine, HelpAndVersion) {
    for (const char *flag : {"--version", "-V"}) {
        const ProcessResult r = RunProcess(TkraidBinary(), {flag});
        EXPECT_EQ(r.exitCode, 0) << flag;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(^tkraid \d+\.\d+\.\d+)"))) << r.out;
    }
    const ProcessResult help = RunProcess(TkraidBinary(), {"help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Contains(help.out, "Subcommands:")) << help.out;
    // The lab's fault command names the commands it takes.
    const ProcessResult fault = RunProcess(TkraidLabBinary(), {"fault", "--help"});
    for (const char *name : {"CopyMemberBlocks", "GetDiskArrayStatus", "InitParityBlocks"}) {
        EXPECT_TRUE(Contains(fault.out, name)) << fault.out;
    }
    const ProcessResult create = RunProcess(TkraidBinary(), {"help", "create"});
    EXPECT_EQ(create.exitCode, 0);
    EXPECT_TRUE(Contains(create.out, "--from-disk")) << create.out;
}

TEST_F(ToolCommandLine, ProgramOptionsAlsoAfterTheCommand) {
    // Two controllers with two disks each.
    LabMachine m(2, "16M", 2);
    ASSERT_TRUE(m.Ok());
    const ProcessResult before =
        RunProcess(TkraidBinary(), {"--machine", m.Dir(), "--json", "--controller", "1", "disks"});
    const ProcessResult after =
        RunProcess(TkraidBinary(), {"disks", "--machine", m.Dir(), "--controller", "1", "--json"});
    ASSERT_EQ(before.exitCode, 0) << before.err;
    ASSERT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(before.out, after.out);
    const auto disks = nlohmann::json::parse(after.out)["disks"];
    // Equal outputs alone would also pass if both runs ignored --controller. Two disks out of the
    // machine's four, on controller 1, show that it was obeyed.
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0]["controller"], 1);
}

TEST_F(ToolCommandLine, TheMachinesOwnErrorIsShown) {
    LabMachine m(2, "16M");
    ASSERT_TRUE(m.Ok());
    const std::string missing = m.Dir() + "-not-there";
    const ProcessResult none = RunProcess(TkraidBinary(), {"--machine", missing, "disks"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(
        Contains(none.err, "no RAID controller found in " + missing + ": there is no machine.toml"))
        << none.err;

    // A field out of range: the line and the field, as the emulated controller reads it.
    const std::string toml = m.Dir() + "/machine.toml";
    std::ifstream in(toml);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    // The first match alone is changed, so one field is out of range. The 11 below is the length
    // of "channel = 0".
    const auto at = text.find("channel = 0");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 11, "channel = 999");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(toml) << text;
    const ProcessResult broken = m.Tool({"arrays"});
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_TRUE(std::regex_search(broken.err, std::regex(R"(machine\.toml:\d+: field channel)")))
        << broken.err;

    // Nothing named: where the library looked.
    const ProcessResult unset =
        RunProcess(TkraidBinary(), {"controllers"},
                   {{{"TKRAID_MACHINE", ""}, {"HOME", missing}, {"XDG_DATA_HOME", missing}}, ""});
    // HOME and XDG_DATA_HOME both point at the missing folder, replacing this process's own
    // values, so its path in the message can only come from the places searched.
    EXPECT_EQ(unset.exitCode, 1);
    EXPECT_TRUE(Contains(unset.err, missing)) << unset.err;
    EXPECT_TRUE(Contains(unset.err, "--machine")) << unset.err;
}

} // namespace
} // namespace tkraid::testing
