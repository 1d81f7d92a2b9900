// What the server's handlers share, and the API routes.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <httplib.h>

#include "events.h"
#include "hub.h"
#include "serve.h"
#include "tasks.h"
#include "watcher.h"

namespace tkraid::serve {

struct Service {
    Context context;
    Hub hub;
    std::unique_ptr<TaskRunner> runner;
    // The watch loop of `tkraid monitor`: events, hot spares, resumed work.
    // Its round() runs in the server's watch thread only.
    std::unique_ptr<Watcher> watcher;
    std::atomic<int> streams{0};

    // The metrics text of the last round, as `tkraid monitor --listen` serves it.
    std::mutex metricsMutex;
    std::string metrics;
};

// JSON that is safe whatever bytes a disk holds: bad UTF-8 is replaced.
std::string Dump(const Json &value);
void SendJson(httplib::Response &res, int status, const Json &value);
void SendError(httplib::Response &res, int status, const std::string &sentence);

// The /api/v1 listings, queries and actions.
void AddApiRoutes(httplib::Server &server, Service &service);
// The live stream of events and task progress.
void AddStreamRoute(httplib::Server &server, Service &service);
// The console page and its files.
void AddConsoleRoutes(httplib::Server &server);

// The disks and arrays of every controller, as the listings show them.
Json SnapshotJson(const Context &context);

// The event of a task of ours that started or ended.
Event TaskEvent(const Task &task);

} // namespace tkraid::serve
