// Server-Sent Events: every message of the hub (events, task progress and
// fresh snapshots of the inventories) as it is published.
#include <fmt/format.h>

#include "service.h"

namespace tkraid::serve {

namespace {

using namespace std::chrono_literals;

// A stream holds a worker thread while it is open, so 16 of the 32 workers stay free for other
// requests.
constexpr int kMaxStreams = 16;

std::string Frame(const Message &m) {
    // The blank line ends the message. A browser returns the id as Last-Event-ID when it
    // reconnects.
    return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", m.id, m.type, Dump(m.data));
}

std::uint64_t ResumePoint(const httplib::Request &req, std::uint64_t fallback) {
    const std::string text = req.has_header("Last-Event-ID") ? req.get_header_value("Last-Event-ID")
                                                             : req.get_param_value("after");
    // Eighteen digits stay below 2^64, so stoull cannot overflow. Anything else starts at the
    // fallback, with new messages only.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return fallback;
    }
    return std::stoull(text);
}

} // namespace

void AddStreamRoute(httplib::Server &server, Service &s) {
    server.Get("/api/v1/events/stream", [&s](const httplib::Request &req, httplib::Response &res) {
        // Counting first and then checking leaves no gap between two requests: the 17th sees 16,
        // takes its count back and is refused.
        if (s.streams.fetch_add(1) >= kMaxStreams) {
            s.streams.fetch_sub(1);
            SendError(res, 429, "too many live streams are open.");
            return;
        }
        // The provider is called again and again after this handler has returned, so the position
        // lives on the heap.
        auto after = std::make_shared<std::uint64_t>(ResumePoint(req, s.hub.LastId()));
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&s, after](std::size_t, httplib::DataSink &sink) {
                if (s.hub.Closed()) {
                    sink.done();
                    return true;
                }
                const auto messages = s.hub.Wait(*after, 15s);
                // A line that starts with a colon is ignored by clients; writing it in quiet times
                // reveals a connection that is gone.
                std::string text = messages.empty() ? ": still here\n\n" : "";
                for (const Message &m : messages) {
                    text += Frame(m);
                    *after = m.id;
                }
                return sink.is_writable() && sink.write(text.data(), text.size());
            },
            [&s](bool) { s.streams.fetch_sub(1); });
    });
}

} // namespace tkraid::serve
