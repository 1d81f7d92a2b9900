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

struct Message {
    std::uint64_t id = 0;
    std::string type; // "event", "task" or "state"
    Json data;
};

class Hub {
public:
    // Keeps the last `keepEvents` events and the last `keepLive` other
    // messages (progress and snapshots, which only matter while fresh).
    explicit Hub(std::size_t keepEvents = 1000, std::size_t keepLive = 200)
        : keepEvents_(keepEvents), keepLive_(keepLive) {}

    // Adds a message and wakes the waiting streams; returns its id.
    std::uint64_t Publish(const std::string &type, Json data);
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
    void Trim();

    std::size_t keepEvents_;
    std::size_t keepLive_;
    std::size_t events_ = 0;
    std::deque<Message> messages_;
    std::uint64_t next_ = 1;
    bool closed_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
};

} // namespace tkraid::serve
