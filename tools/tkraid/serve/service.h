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

// The array of each running task, kept from when it was first seen so that
// the end of a removal still names what was removed.
class TaskArrays {
public:
    // The task's array (forgotten once the task has ended).
    std::optional<EventArray> For(const Task &task, const std::optional<Snapshot> &latest);

private:
    std::mutex mutex_;
    std::map<unsigned, EventArray> known_;
};

struct Service {
    Context context;
    // The hub and the listings outlive the runner: its children's threads
    // report to them until the runner is gone.
    Hub hub;
    ListingCache listings;
    TaskArrays taskArrays;
    std::unique_ptr<TaskRunner> runner;
    // The watch loop of `tkraid monitor`: events, hot spares, resumed work.
    // Its round() runs in the server's watch thread only.
    std::unique_ptr<Watcher> watcher;
    std::shared_ptr<StreamFanOut> streams;

    // The last state sent on the stream (disks and arrays), for /api/v1/state.
    std::mutex stateMutex;
    Json state;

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
// What the stream's "state" message holds: the disks, and the arrays with
// what the server adds to them (rebuild_onto).
Json ReadState(const Context &context, const std::optional<Snapshot> &latest);
// The state last sent on the stream, or read now before the first.
Json CurrentState(Service &s);

// The controller a task of ours works on (its "--controller N"); -1 when none.
int TaskController(const Task &task);
// The array a task of ours works on, as the snapshot shows it; none for the
// tasks of hot spares and for an array that is not (or no longer) there.
std::optional<EventArray> TaskArray(const Snapshot &latest, const Task &task);
// Adds to each array of a listing "rebuild_onto": the disks a rebuild can
// write now, as the watch loop last found them (the free disks that fit a
// degraded array, a stale member of a RAID 5); empty when no rebuild can run;
// and "busy": some process works on the array now (so its task is not one
// left interrupted).
void AddCareFacts(Json &arrays, const std::optional<Snapshot> &latest);
// The task as the API shows it, with the progress figure of its array's task
// as the watch loop last read it (one figure everywhere); 100 once done.
Json TaskJson(const Task &task, const std::optional<Snapshot> &latest);
// The same from the controller itself, for an array the watch loop has not
// seen yet (one that the task has just made).
std::optional<EventArray> ReadTaskArray(const Context &context, const Task &task);
// The event of a task of ours that started or ended, about `array` when known.
Event TaskEvent(const Task &task, const std::optional<EventArray> &array);

} // namespace tkraid::serve
