// Server-Sent Events: every message of the hub (events, task progress and
// fresh snapshots of the inventories) as it is published. One thread frames
// each message once and hands it to every open stream; a stream never holds
// a worker of the server.
#include <algorithm>

#include <fmt/format.h>

#include "service.h"

namespace tkraid::serve {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeat = 15s;

std::string Frame(const Message &m) {
    return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", m.id, m.type, Dump(m.data));
}

std::uint64_t ResumePoint(const http::Request &req, std::uint64_t fallback) {
    const std::string text = req.HasHeader("Last-Event-ID")
                                 ? std::string(req.HeaderValue("Last-Event-ID"))
                                 : req.Param("after");
    // Eighteen digits always fit 64 bits, so stoull cannot throw; an empty, signed or longer text
    // gives the fallback.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return fallback;
    }
    return std::stoull(text);
}

} // namespace

// thread_ is the last member, so the mutex, the readers and stop_ exist before Run uses them.
StreamFanOut::StreamFanOut(Hub &hub, std::size_t maxStreams)
    : hub_(hub), maxStreams_(maxStreams), thread_([this] { Run(); }) {}

StreamFanOut::~StreamFanOut() {
    Stop();
}

void StreamFanOut::Stop() {
    stop_ = true;
    hub_.Close();
    // Joined before the mutex is taken: Run locks it in its rounds, so joining with it held could
    // wait forever. A second call, as from the destructor, finds no thread to join.
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    for (Reader &r : readers_) {
        r.stream->Close();
    }
    readers_.clear();
}

// The caller holds mutex_. Closed streams leave the list only here and in Stop, so both limit
// checks count after pruning.
std::size_t StreamFanOut::Prune() {
    readers_.erase(std::remove_if(readers_.begin(), readers_.end(),
                                  [](const Reader &r) { return !r.stream->Open(); }),
                   readers_.end());
    return readers_.size();
}

bool StreamFanOut::Room() {
    std::lock_guard lock(mutex_);
    return Prune() < maxStreams_;
}

bool StreamFanOut::Add(std::shared_ptr<http::Stream> stream, std::uint64_t after) {
    std::lock_guard lock(mutex_);
    // Room's answer may be out of date by now, so the limit is tested again under the lock that
    // also covers the insertion.
    if (Prune() >= maxStreams_ || stop_) {
        return false;
    }
    // An id beyond the hub's last would make Run skip new messages: with 900 asked and 40 the
    // last, the reader starts at 40 and gets 41.
    after = std::min(after, hub_.LastId());
    std::string backlog;
    for (const Message &m : hub_.Since(after, "", SIZE_MAX)) {
        backlog += Frame(m);
        after = m.id;
    }
    // A comment first, so that the client sees the stream is open at once.
    stream->Send(": open\n\n" + backlog);
    readers_.push_back(Reader{std::move(stream), after});
    return true;
}

void StreamFanOut::Run() {
    std::uint64_t seen = hub_.LastId();
    while (!stop_ && !hub_.Closed()) {
        hub_.Wait(seen, kHeartbeat);
        std::lock_guard lock(mutex_);
        if (Prune() == 0) {
            // With no reader nothing is framed; a later Add fetches its own backlog from the hub.
            seen = hub_.LastId();
            continue;
        }
        // Starts at the lowest position, then filters by reader: with seen at 10 and a reader that
        // Add already brought to 12, messages 11 to 13 are framed and that reader gets only 13.
        std::uint64_t low = seen;
        for (const Reader &r : readers_) {
            low = std::min(low, r.after);
        }
        std::vector<std::pair<std::uint64_t, std::string>> frames;
        for (const Message &m : hub_.Since(low, "", SIZE_MAX)) {
            frames.emplace_back(m.id, Frame(m));
            seen = std::max(seen, m.id);
        }
        for (Reader &r : readers_) {
            std::string text;
            for (const auto &[id, frame] : frames) {
                if (id > r.after) {
                    text += frame;
                    r.after = id;
                }
            }
            // A line that starts with a colon is a comment in Server-Sent Events, so clients
            // ignore it.
            r.stream->Send(text.empty() ? std::string(": still here\n\n") : std::move(text));
        }
    }
}

void AddStreamRoute(Router &router, Service &s) {
    router.Get("/api/v1/events/stream", [&s](const http::Request &req, http::Response &res) {
        if (!s.streams->Room()) {
            return SendError(res, 429, "too many live streams are open.");
        }
        const std::uint64_t after = ResumePoint(req, s.hub.LastId());
        res.contentType = "text/event-stream";
        res.SetHeader("Cache-Control", "no-store");
        res.stream = [fanOut = s.streams, after](std::shared_ptr<http::Stream> stream) {
            if (!fanOut->Add(stream, after)) {
                stream->Close();
            }
        };
    });
}

} // namespace tkraid::serve
