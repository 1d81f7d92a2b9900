// What the server's handlers share, and the API routes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "events.h"
#include "http_server.h"
#include "hub.h"
#include "serve.h"
#include "tasks.h"
#include "watcher.h"

namespace tkraid::serve {

using Handler = std::function<void(const http::Request &, http::Response &)>;

struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
};

// The API's routes by method and path pattern (the whole path must match;
// its groups go to Request::matches).
class Router {
public:
    void Get(const std::string &pattern, Handler h);
    void Post(const std::string &pattern, Handler h);
    void Delete(const std::string &pattern, Handler h);
    // The route for the request, with its matches filled in; nullptr when
    // none. `pathKnown` tells whether another method would have matched.
    const Route *Find(http::Request &request, bool &pathKnown) const;

private:
    std::vector<Route> routes_;
};

class StreamFanOut;

// The listings as the watch loop last read them (path -> JSON text), answered
// from memory while fresh. Work that the server starts, advances or ends
// makes them stale at once, so that an answer after an action shows it.
class ListingCache {
public:
    using Clock = std::chrono::steady_clock;
    // The generation to hand to Store: a store of listings read before an
    // Invalidate() is dropped.
    std::uint64_t Generation() const;
    void Store(std::uint64_t generation, std::map<std::string, std::string> bodies);
    void Invalidate();
    std::optional<std::string> Fresh(const std::string &path, Clock::duration maxAge) const;

private:
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::map<std::string, std::string> bodies_;
    Clock::time_point stored_{};
};

struct Service {
    Context context;
    // The hub and the listings outlive the runner: its children's threads
    // report to them until the runner is gone.
    Hub hub;
    ListingCache listings;
    std::unique_ptr<TaskRunner> runner;
    // The watch loop of `tkraid monitor`: events, hot spares, resumed work.
    // Its round() runs in the server's watch thread only.
    std::unique_ptr<Watcher> watcher;
    std::shared_ptr<StreamFanOut> streams;

    // The metrics text of the last round, as `tkraid monitor --listen` serves it.
    std::mutex metricsMutex;
    std::string metrics;
};

// JSON that is safe whatever bytes a disk holds: bad UTF-8 is replaced.
std::string Dump(const Json &value);
void SendJson(http::Response &res, int status, const Json &value);
void SendError(http::Response &res, int status, const std::string &sentence);

// The /api/v1 listings, queries and actions.
void AddApiRoutes(Router &router, Service &service);
// The live stream of events and task progress.
void AddStreamRoute(Router &router, Service &service);
// The console page and its files, which hold no secret and need no token:
// fills `res` and returns true when `path` names one of them.
bool AnswerConsoleFile(const std::string &path, http::Response &res);

// Sends every message of the hub to the open live streams, from one thread.
class StreamFanOut {
public:
    explicit StreamFanOut(Hub &hub, std::size_t maxStreams);
    ~StreamFanOut();
    // Adds a stream that wants the messages after `after`; false when too
    // many are open.
    bool Add(std::shared_ptr<http::Stream> stream, std::uint64_t after);
    // Whether another stream may open now.
    bool Room();
    void Stop();

private:
    struct Reader {
        std::shared_ptr<http::Stream> stream;
        std::uint64_t after = 0;
    };
    void Run();
    std::size_t Prune();

    Hub &hub_;
    const std::size_t maxStreams_;
    std::mutex mutex_;
    std::vector<Reader> readers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The controllers, and the disks and arrays of every controller, as the
// listings show them.
struct Listings {
    Json controllers;
    Json disks;
    Json arrays;
};
Listings ReadListings(const Context &context);

// The event of a task of ours that started or ended.
Event TaskEvent(const Task &task);

} // namespace tkraid::serve
