// The server's ring of messages: what a stream or /api/v1/events can still get.
#include <gtest/gtest.h>

#include "hub.h"

namespace tkraid::testing {

using namespace tkraid::serve;

namespace {

TEST(ServeHub, EachSourceHasARingOfItsOwn) {
    Hub hub(5, 3, 4);
    hub.Publish("event", Json{{"event", "DegradedArray"}});
    for (int i = 0; i < 50; ++i) { // a flood of refused requests and of progress
        hub.Publish("event", Json{{"event", "TaskFailed"}}, Ring::ServerEvents);
        hub.Publish("task", Json{{"percent", i}});
    }
    const auto events = hub.Since(0, "event", 100);
    ASSERT_EQ(events.size(), 5u) << "one watch event and the last four of the server";
    EXPECT_EQ(events.front().data["event"], "DegradedArray");
    EXPECT_EQ(events.front().id, 1u);
    EXPECT_EQ(hub.Since(0, "task", 100).size(), 3u);
    EXPECT_EQ(hub.Since(0, "task", 100).back().data["percent"], 49);
    for (int i = 0; i < 7; ++i) {
        hub.Publish("event", Json{{"event", "SpareActive"}});
    }
    const auto later = hub.Since(0, "event", 100);
    EXPECT_EQ(later.size(), 9u);
    EXPECT_EQ(later.front().data["event"], "TaskFailed") << "the oldest watch events went first";
    EXPECT_EQ(hub.LastId(), 108u) << "ids go on counting";
}

} // namespace
} // namespace tkraid::testing
