// How a task's child output becomes lines: cut at line ends (a Windows
// child's "\r\n" too), a line held back until it is complete, an endless
// line cut at 4 KiB, and the progress lines the task's percent comes from.
#include <gtest/gtest.h>

#include "task_child.h"
#include "tasks.h"

namespace tkraid::testing {
namespace {

using namespace tkraid::serve;

TEST(ServeTaskLines, LinesAreCutAtEitherLineEnd) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;
        std::string left;
    };
    const std::vector<Case> cases = {
        {"migrating: 10%\n", {"migrating: 10%"}, ""},
        {"migrating: 10%\r\nmigrating: 20%\r\n", {"migrating: 10%", "migrating: 20%"}, ""},
        {"done\r\nhalf a li", {"done"}, "half a li"},
        {"ends in \r", {}, "ends in \r"},
        {"\r\n\n", {"", ""}, ""},
        {std::string(5000, 'x'), {std::string(4096, 'x')}, ""},
    };
    for (const Case &c : cases) {
        std::string partial = c.input;
        std::vector<std::string> lines;
        TakeLines(partial, lines);
        EXPECT_EQ(lines, c.lines) << c.input.substr(0, 40);
        EXPECT_EQ(partial, c.left) << c.input.substr(0, 40);
    }
    std::string partial = "rebuilding: 42%\r\n";
    std::vector<std::string> lines;
    TakeLines(partial, lines);
    ASSERT_EQ(lines.size(), 1u);
    const auto progress = ParseProgressLine(lines[0]);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->second, 42u);
}

} // namespace
} // namespace tkraid::testing
