// What the server tells its live clients: numbered messages kept in a
// bounded ring, so that a client that reconnects (Last-Event-ID) or pages
// through the log (`after`) gets what it missed while it is still kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "views.h"

namespace tkraid::serve {

// The bounded rings the messages are kept in, so that one source cannot push
// another's messages out: the watch loop's events, the server's own events
// (its tasks started, ended, refused) and the live messages.
enum class Ring { WatchEvents, ServerEvents, Live };

struct Message {
    std::uint64_t id = 0;
    std::string type; // "event", "task" or "state"
    Json data;
    Ring ring = Ring::Live;
};

class Hub {
public:
    // Keeps the last `keepEvents` events of the watch loop, the last
    // `keepServerEvents` of the server's own and the last `keepLive` other
    // messages (progress and snapshots, which only matter while fresh).
    explicit Hub(std::size_t keepEvents = 1000, std::size_t keepLive = 200,
                 std::size_t keepServerEvents = 200)
        : keep_{keepEvents, keepServerEvents, keepLive} {}

    // Adds a message and wakes the waiting streams; returns its id. Events
    // go to the watch loop's ring unless `ring` says otherwise.
    std::uint64_t Publish(const std::string &type, Json data);
    std::uint64_t Publish(const std::string &type, Json data, Ring ring);
    // The kept messages after `after` of the given type ("" for all), oldest
    // first, at most `limit`.
    std::vector<Message> Since(std::uint64_t after, const std::string &type,
                               std::size_t limit) const;
    // Waits until a message after `after` exists, `timeout` passes or the
    // hub closes; returns the messages after `after`.
    std::vector<Message> Wait(std::uint64_t after, std::chrono::milliseconds timeout);
    std::uint64_t LastId() const;
    void Close();
    bool Closed() const;

private:
    void Trim(Ring ring);

    std::size_t keep_[3];
    std::size_t kept_[3] = {0, 0, 0};
    std::deque<Message> messages_;
    std::uint64_t next_ = 1;
    bool closed_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
};

} // namespace tkraid::serve
