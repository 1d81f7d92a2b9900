// tkraid's Windows side of its console and files: what counts as a person at
// a terminal, and the configuration file's line ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "console.h"
#include "spares.h"

namespace tkraid::testing {
namespace {

namespace fs = std::filesystem;

// Points standard input at another file for one test, and back after it.
class StdinFrom {
public:
    explicit StdinFrom(const char *path) : saved_(_dup(_fileno(stdin))) {
        const int file = _open(path, _O_RDONLY);
        EXPECT_GE(file, 0) << path;
        EXPECT_EQ(0, _dup2(file, _fileno(stdin)));
        _close(file);
    }
    ~StdinFrom() {
        _dup2(saved_, _fileno(stdin));
        _close(saved_);
    }
    StdinFrom(const StdinFrom &) = delete;
    StdinFrom &operator=(const StdinFrom &) = delete;

private:
    int saved_;
};

// NUL is a character device as a console is; only a console is a terminal, so
// that `create` with input from NUL refuses without --yes instead of asking.
TEST(ToolConsole, NulIsNoTerminal) {
    const StdinFrom nul("NUL");
    EXPECT_FALSE(StdinIsTerminal());
    std::FILE *out = std::fopen("NUL", "w");
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(IsTerminal(out));
    std::fclose(out);
}

TEST(ToolConsole, ConsoleIsTerminal) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    {
        const StdinFrom console("CONIN$");
        EXPECT_TRUE(StdinIsTerminal());
    }
    FreeConsole();
}

class ToolFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tkraid-tool-files-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const char *name) const { return (dir_ / name).string(); }
    std::string Read(const char *name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path dir_;
};

// Written as Windows editors expect it, and read back from either line end.
TEST_F(ToolFiles, ConfigurationWrittenWithCrlfReadWithEither) {
    SpareList list;
    list.spares = {{"ST3160812AS", "5LS1", ""}, {"Maxtor 6Y080M0", "Y2", "db"}};
    ChangeSpares(Path("crlf.toml"), [&](SpareList &now) { now = list; });
    const std::string text = Read("crlf.toml");
    std::size_t lines = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
            ++lines;
        }
    }
    EXPECT_GE(lines, 8u);
    std::ofstream(Path("lf.toml"), std::ios::binary) << SparesText(list);
    for (const char *name : {"crlf.toml", "lf.toml"}) {
        const SpareList back = LoadSpares(Path(name));
        ASSERT_EQ(back.spares.size(), 2u) << name;
        EXPECT_EQ(back.spares[1].model, "Maxtor 6Y080M0") << name;
        EXPECT_EQ(back.spares[1].serial, "Y2") << name;
        EXPECT_EQ(back.spares[1].array, "db") << name;
    }
}

// Writers in threads of their own, each with its own handle on the lock
// file, as processes would hold it: no change is lost, the CRLF text stays.
TEST_F(ToolFiles, ConcurrentSpareChangesAreAllKept) {
    std::ofstream(Path("many.toml"), std::ios::binary) << "# mine\r\n[notify]\r\nmail = \"x\"\r\n";
    std::vector<std::thread> writers;
    for (int i = 0; i < 16; ++i) {
        writers.emplace_back([this, i] {
            ChangeSpares(Path("many.toml"), [i](SpareList &list) {
                list.spares.push_back({"M", "S" + std::to_string(i), ""});
            });
        });
    }
    for (std::thread &t : writers) {
        t.join();
    }
    EXPECT_EQ(LoadSpares(Path("many.toml")).spares.size(), 16u);
    const std::string text = Read("many.toml");
    EXPECT_EQ(text.find("# mine\r\n[notify]\r\n"), 0u) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
        }
    }
}

} // namespace
} // namespace tkraid::testing
