// The event log read backwards a page at a time: every event once, newest
// first, across chunk boundaries, filtered, and a line being written left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "history.h"

namespace tkraid::testing {

using namespace tkraid::serve;

namespace {

class History : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 fmt::format("tkraid-history-{}.jsonl",
                             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        std::filesystem::remove(path_);
    }
    void TearDown() override { std::filesystem::remove(path_); }

    // Event n: every fifth a warning about "b", every tenth critical; the
    // text is long enough that the log spans several read chunks.
    static std::string Line(int n) {
        const char *severity = n % 10 == 0 ? "critical" : n % 5 == 0 ? "warning" : "info";
        return nlohmann::json{
                   {"schema", 1},
                   {"event", n % 5 == 0 ? "DegradedArray" : "Rebuild20"},
                   {"severity", severity},
                   {"array", {{"index", 0}, {"id", 0}, {"name", n % 5 == 0 ? "b" : "a"}}},
                   {"text", fmt::format("event {} {}", n, std::string(150, 'x'))}}
                   .dump() +
               "\n";
    }
    void Write(const std::string &text) { std::ofstream(path_, std::ios::app) << text; }

    // Every page from the end back, each of `limit` events.
    std::vector<int> AllPages(std::size_t limit, const HistoryFilter &filter, int *pages = nullptr,
                              std::uint64_t scan = kHistoryScanBytes) {
        std::vector<int> seen;
        std::optional<std::uint64_t> before;
        for (int page = 0; page < 10000; ++page) {
            const HistoryPage p = ReadHistory(path_, before, limit, filter, scan);
            EXPECT_LE(p.events.size(), limit);
            for (const auto &e : p.events) {
                seen.push_back(std::stoi(e["text"].get<std::string>().substr(6)));
            }
            if (pages) {
                *pages = page + 1;
            }
            if (!p.before) {
                break;
            }
            EXPECT_TRUE(!before || *p.before < *before) << "each page goes further back";
            before = p.before;
        }
        return seen;
    }

    std::string path_;
};

TEST_F(History, PagesGiveEveryEventOnceNewestFirst) {
    constexpr int kEvents = 1200; // about 250 KiB: four read chunks
    for (int n = 0; n < kEvents; ++n) {
        Write(Line(n));
    }
    Write(R"({"schema": 1, "event": "Half)"); // being written: no newline yet
    struct Case {
        const char *what;
        HistoryFilter filter;
        std::size_t limit;
        std::function<bool(int)> wanted;
    };
    const std::vector<Case> cases{
        {"all, pages of 7", {}, 7, [](int) { return true; }},
        {"all in one page", {}, 500, [](int) { return true; }},
        {"warning or worse", {Severity::Warning, "", ""}, 13, [](int n) { return n % 5 == 0; }},
        {"critical only", {Severity::Critical, "", ""}, 50, [](int n) { return n % 10 == 0; }},
        {"one array", {std::nullopt, "a", ""}, 100, [](int n) { return n % 5 != 0; }},
        {"one event name",
         {std::nullopt, "", "DegradedArray"},
         9,
         [](int n) { return n % 5 == 0; }},
        {"nothing matches", {std::nullopt, "", "NoSuchEvent"}, 9, [](int) { return false; }},
    };
    for (const Case &c : cases) {
        std::vector<int> expected;
        for (int n = kEvents - 1; n >= 0; --n) {
            if (c.wanted(n)) {
                expected.push_back(n);
            }
        }
        EXPECT_EQ(AllPages(c.limit, c.filter), expected) << c.what;
    }
}

TEST_F(History, AScanBudgetEndsAPageEarlyAndTheNextGoesOn) {
    for (int n = 0; n < 600; ++n) {
        Write(Line(n));
    }
    int pages = 0;
    // Critical events are one in ten: with a budget of one chunk, each page
    // stops early and says where to go on, and nothing is lost between them.
    const std::vector<int> seen = AllPages(100, {Severity::Critical, "", ""}, &pages, 1);
    ASSERT_EQ(seen.size(), 60u);
    EXPECT_EQ(seen.front(), 590);
    EXPECT_EQ(seen.back(), 0);
    EXPECT_GT(pages, 1);
}

TEST_F(History, DamagedLinesAreCountedAndAMissingLogIsEmpty) {
    EXPECT_TRUE(ReadHistory(path_, std::nullopt, 10, {}).events.empty());
    Write(Line(1) + "not json\n" + "\n" +
          R"({"no": "event"})"
          "\n" +
          Line(2));
    const HistoryPage p = ReadHistory(path_, std::nullopt, 10, {});
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.damaged, 2u);
    EXPECT_FALSE(p.before);
    EXPECT_EQ(p.events[1]["offset"], 0);
}

} // namespace
} // namespace tkraid::testing
