// Runs the project's programs (tkraid, tkraid-lab) as a user would, for the
// end-to-end tests of the tool.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tkraid::testing {

struct ProcessResult {
    int exitCode = -1; // -1 when killed by a signal
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::vector<std::pair<std::string, std::string>> env; // added to the environment
    std::string input;                                    // standard input; empty: /dev/null
};

// Runs `program` with `args` and waits for it.
ProcessResult RunProcess(const std::string &program, const std::vector<std::string> &args,
                         const ProcessOptions &options = {});

// A program running in the background, its standard output going to a file.
struct Background {
    pid_t pid = -1;
    std::string outPath;
};
Background StartProcess(const std::string &program, const std::vector<std::string> &args,
                        const std::string &outPath, const ProcessOptions &options = {});
// Waits for it; returns the exit code, -1 when a signal ended it.
int WaitProcess(const Background &process);

std::string ReadFile(const std::string &path);
// Whether `part` occurs in `text` (a program's output, an error message).
bool Contains(const std::string &text, const std::string &part);

// Paths of the built programs.
std::string TkraidBinary();
std::string TkraidLabBinary();

// Whether both programs are built.
bool ToolsBuilt();

// A test that runs the built tkraid and tkraid-lab: skipped where they are
// not built.
class ToolsTest : public ::testing::Test {
public:
    static constexpr const char *kToolsMissing = "tkraid or tkraid-lab not built";

protected:
    void SetUp() override {
        if (!ToolsBuilt()) {
            GTEST_SKIP() << kToolsMissing;
        }
    }
};

} // namespace tkraid::testing
