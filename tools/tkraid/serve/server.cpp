// `tkraid serve`: binds, prints the URL with the secret token, keeps the
// token in a file only its owner can read, checks every request and serves
// the API, the live stream and the console until asked to stop.
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "console.h"
#include "delivery.h"
#include "guard.h"
#include "lock_file.h"
#include "metrics.h"
#include "metrics_server.h"
#include "monitor_os.h"
#include "serve_os.h"
#include "service.h"
#include "work_guard.h"

namespace tkraid {

namespace fs = std::filesystem;
using namespace serve;

namespace {

constexpr int kDefaultPort = 8470;
constexpr std::size_t kStreamsPerToken = 128;

ListenAddress ParseListen(const std::string &text) {
    if (text.empty()) {
        return ListenAddress{"127.0.0.1", kDefaultPort};
    }
    const auto address = ParseListenAddress(text);
    if (!address) {
        throw Failure(fmt::format("--listen: \"{}\" is not HOST:PORT or PORT.", text));
    }
    return *address;
}

// Names the methods that only read, so that an unfamiliar method counts as a change and needs the
// CSRF header.
bool ChangesSomething(const std::string &method) {
    return method != "GET" && method != "HEAD";
}

// The checks of every request, cheap, before any handler: Host, the files of
// the page (which hold no secret), the token, the CSRF header, the rates.
struct Gate {
    HostNames hosts;
    std::string token;
    const Router *router = nullptr;
    const ListingCache *listings = nullptr;
    std::chrono::steady_clock::duration freshFor{};
    // Clients without the token share one flat bound. (The children that the
    // token holder's requests start have a bound of their own, in the runner.)
    RateLimit untrusted{1000, 2000};

    http::Admission Admit(const http::Request &req, http::Response &res) {
        using A = http::Admission;
        if (!HostAllowed(hosts, req.HeaderValue("Host"))) {
            SendError(res, 421, "this server does not answer for that host name.");
            return A::Answered;
        }
        const auto given = TokenFrom(req.HeaderValue("Authorization"));
        const bool trusted = given && SameSecret(*given, token);
        if (!trusted && !untrusted.Allow("")) {
            res.SetHeader("Retry-After", "1");
            SendError(res, 429, "too many requests; wait a moment.");
            return A::Answered;
        }
        if (req.method == "OPTIONS") { // no cross-origin requests, so no preflight either
            SendError(res, 405, "cross-origin requests are not served.");
            return trusted ? A::AnsweredTrusted : A::Answered;
        }
        if ((req.method == "GET" || req.method == "HEAD") && AnswerConsoleFile(req.path, res)) {
            return trusted ? A::AnsweredTrusted : A::Answered;
        }
        if (!trusted) {
            res.SetHeader("WWW-Authenticate", "Bearer");
            SendError(res, 401,
                      "a token is needed; open the URL that tkraid serve printed, or send "
                      "Authorization: Bearer with the token of its token file.");
            return A::Answered;
        }
        if (ChangesSomething(req.method) && req.HeaderValue(kCsrfHeader) != "1") {
            SendError(
                res, 403,
                fmt::format("requests that change something need the {}: 1 header.", kCsrfHeader));
            return A::AnsweredTrusted;
        }
        // A listing the watch loop read within its interval is answered here, from memory.
        if ((req.method == "GET" || req.method == "HEAD") && req.params.empty()) {
            if (auto body = listings->Fresh(req.path, freshFor)) {
                res.SetContent(std::move(*body), "application/json");
                return A::AnsweredTrusted;
            }
        }
        http::Request probe;
        probe.method = req.method;
        probe.path = req.path;
        bool pathKnown = false;
        const Route *route = router->Find(probe, pathKnown);
        if (!route) {
            SendError(res, pathKnown ? 405 : 404,
                      pathKnown ? "that method is not served here." : "there is nothing here.");
            return A::AnsweredTrusted;
        }
        return A::ServeTrusted;
    }
};

void Dispatch(const Router &router, http::Request &req, http::Response &res) {
    bool pathKnown = false;
    if (const Route *route = router.Find(req, pathKnown)) {
        route->handler(req, res);
    } else {
        SendError(res, 404, "there is nothing here.");
    }
}

// The care of the arrays (spares, resumed work) and the event log belong to
// one watcher per machine: the server takes the monitor's lock when it is
// free, and only watches while a monitor holds it.
std::unique_ptr<LockFile> TakeCare() {
    std::unique_ptr<LockFile> lock;
    std::string error;
    if (TryLockFile(MonitorLockPath(), &lock, &error) != LockResult::Taken) {
        return nullptr;
    }
    // Names the holder, so that a monitor started now says who has the lock.
    lock->WriteText(fmt::format("{} serve\n", ProcessId()));
    return lock;
}

std::unique_ptr<Watcher> MakeWatcher(Service &s, bool caring) {
    WatcherSettings settings;
    settings.caring = caring;
    settings.configPath = s.context.config;
    settings.stateDir = s.context.stateDir;
    settings.machine = s.context.machine;
    auto watcher = std::make_unique<Watcher>(settings);
    if (caring) {
        watcher->AddSink(LogSink(s.context.stateDir + "/events.jsonl"));
    }
    watcher->AddSink([&s](const Event &e) { s.hub.Publish("event", ToJson(e)); });
    return watcher;
}

// While a monitor cares for the arrays, every round tries for its lock: the
// moment it ends, however it ends, the server takes the care over.
void TakeOverCare(Service &s, std::unique_ptr<LockFile> &lock) {
    if (lock || !(lock = TakeCare())) {
        return;
    }
    s.watcher->StartCaring(CareSettings{});
    s.watcher->AddSink(LogSink(s.context.stateDir + "/events.jsonl"));
    s.watcher->Deliver(MakeEvent(NowSeconds(), "CareTakenOver", -1,
                                 fmt::format("tkraid serve (process {}) takes care of the arrays: "
                                             "the care lock was free.",
                                             ProcessId())));
}

// Every `interval`: a round of the watch loop (events, care), the metrics of
// it, and a snapshot of the listings on the stream when anything changed.
void WatchInventories(Service &s, double interval, std::unique_ptr<LockFile> careLock) {
    std::string last;
    while (!s.hub.Closed()) {
        TakeOverCare(s, careLock);
        s.watcher->Round();
        const std::optional<Snapshot> latest = s.watcher->Latest();
        const SpareList spares = s.watcher->Spares();
        const auto counts = s.watcher->EventCounts();
        std::string text = RenderMetrics(
            {latest ? &*latest : nullptr, &spares, &counts, s.watcher->WorkRunning(), false, {}});
        {
            std::lock_guard<std::mutex> lock(s.metricsMutex);
            s.metrics = std::move(text);
        }
        try {
            const std::uint64_t generation = s.listings.Generation();
            Listings read = ReadListings(s.context);
            s.listings.Store(generation, {{"/api/v1/controllers", Dump(read.controllers)},
                                          {"/api/v1/disks", Dump(read.disks)},
                                          {"/api/v1/arrays", Dump(read.arrays)}});
            AddCareFacts(read.arrays["arrays"], latest);
            Json now{{"schema", 1},
                     {"disks", std::move(read.disks["disks"])},
                     {"arrays", std::move(read.arrays["arrays"])}};
            std::string listed = Dump(now);
            if (listed != last) {
                {
                    std::lock_guard lock(s.stateMutex);
                    s.state = now;
                }
                s.hub.Publish("state", std::move(now));
                last = std::move(listed);
            }
        } catch (const Failure &) {
            // No controller for now; the next round looks again.
        }
        s.hub.Wait(s.hub.LastId() + 1000000,
                   std::chrono::milliseconds(static_cast<long>(interval * 1000)));
    }
    s.watcher->StopWork(30);
}

std::vector<http::Header> PageHeaders() {
    return {{"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
            {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; "
                                        "frame-ancestors 'none'; form-action 'self'; "
                                        "base-uri 'none'"}};
}

http::Endpoint EndpointFor(const ListenAddress &address, const ServeOptions &o) {
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        throw Failure("--tls-cert and --tls-key go together.");
    }
    if (!http::TlsAvailable() && (!o.tlsCert.empty() || !IsLoopback(address.host))) {
        throw Failure("this build has no TLS, so it serves plain HTTP on loopback only "
                      "(--listen 127.0.0.1:PORT, no --tls-cert).");
    }
    if (!o.tlsKey.empty()) {
        if (const std::string why = ReadableByOthers(o.tlsKey, false); !why.empty()) {
            throw Failure("the private key " + why);
        }
    }
    return http::Endpoint{address.host, address.port, o.tlsCert, o.tlsKey};
}

void WarnWhenExposed(const ListenAddress &address, const ServeOptions &o) {
    if (IsLoopback(address.host)) {
        return;
    }
    fmt::print(stderr,
               "tkraid: warning: listening on {}, not on loopback: anyone who can "
               "reach it and has the token can change the arrays{}.\n",
               address.host,
               o.tlsCert.empty() ? ", and without --tls-cert the token "
                                   "crosses the network in the clear"
                                 : "");
}

std::string ConsoleUrl(const ServeOptions &o, const ListenAddress &address, int port,
                       const std::string &token) {
    return fmt::format("{}://{}:{}/#token={}", o.tlsCert.empty() ? "http" : "https",
                       ShownHost(address.host), port, token);
}

// The URL again, for a browser that lost it (a restarted server has a new token).
int PrintUrl(const Context &context, const ServeOptions &o, const ListenAddress &address) {
    const fs::path tokenFile = o.tokenFile.empty() ? DefaultTokenFile() : fs::path(o.tokenFile);
    const std::string token = ReadTokenFile(tokenFile);
    if (address.port == 0) {
        throw Failure("with --listen on port 0 only the server's own output tells the port.");
    }
    fmt::print(context.out, "{}\n", ConsoleUrl(o, address, address.port, token));
    return 0;
}

} // namespace

int ServeConsole(const Context &context, const ServeOptions &o) {
    const ListenAddress address = ParseListen(o.listen);
    if (o.printUrl) {
        return PrintUrl(context, o, address);
    }
    const http::Endpoint endpoint = EndpointFor(address, o);
    // Before any thread starts: they all leave the stop request to this one.
    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stopAsked = false;
    const auto waiter = StopOnRequest([&] {
        std::lock_guard lock(stopMutex);
        stopAsked = true;
        stopped.notify_all();
    });
    Service s;
    s.context = context;
    s.context.json = true;
    s.streams = std::make_shared<StreamFanOut>(s.hub, kStreamsPerToken);
    // The children see the machine, the spares and the event log that the server sees.
    std::vector<std::string> base{"--config", context.config, "--state-dir", context.stateDir};
    if (!context.machine.empty()) {
        base.insert(base.end(), {"--machine", context.machine});
    }
    s.runner = std::make_unique<TaskRunner>(SelfProgram(), base, [&s](const Task &t) {
        s.listings.Invalidate();
        const auto latest = s.watcher ? s.watcher->Latest() : std::nullopt;
        s.hub.Publish("task", TaskJson(t, latest));
        std::optional<EventArray> array = s.taskArrays.For(t, latest);
        if (t.state != "running" || t.output.size() == 1) {
            if (!array) {
                array = ReadTaskArray(s.context, t);
            }
            s.hub.Publish("event", ToJson(TaskEvent(t, array)), Ring::ServerEvents);
        }
    });

    Router router;
    AddApiRoutes(router, s);
    AddStreamRoute(router, s);
    Gate gate;
    gate.router = &router;
    gate.listings = &s.listings;
    gate.freshFor = std::chrono::milliseconds(static_cast<long>(o.interval * 1000));
    gate.token = NewToken();
    http::Server server(
        http::Limits{},
        [&gate](const http::Request &req, http::Response &res) { return gate.Admit(req, res); },
        [&router](http::Request &req, http::Response &res) { Dispatch(router, req, res); },
        PageHeaders());
    int port = 0;
    try {
        port = server.Listen(endpoint);
    } catch (const std::runtime_error &e) {
        throw Failure(e.what());
    }
    const std::set<std::string> extra(o.allowHosts.begin(), o.allowHosts.end());
    gate.hosts = AllowedHosts(address.host, port, extra);

    const fs::path tokenFile = o.tokenFile.empty() ? DefaultTokenFile() : fs::path(o.tokenFile);
    WriteTokenFile(tokenFile, gate.token);
    std::unique_ptr<LockFile> careLock = TakeCare();
    if (!careLock) {
        fmt::print(context.out, "A monitor runs on this machine: it takes care of the arrays and "
                                "keeps the event log; the console shows what it sees, and this "
                                "server takes the care over when the monitor ends.\n");
    }
    s.watcher = MakeWatcher(s, careLock != nullptr);
    WarnWhenExposed(address, o);
    fmt::print(context.out, "The console is at {}\nThe token is in {}.\n",
               ConsoleUrl(o, address, port, gate.token), tokenFile.string());
    std::fflush(context.out);

    {
        std::thread watcher([&s, &o, lock = std::move(careLock)]() mutable {
            WatchInventories(s, o.interval, std::move(lock));
        });
        server.Start();
        {
            std::unique_lock lock(stopMutex);
            stopped.wait(lock, [&] { return stopAsked; });
        }
        s.streams->Stop();
        s.hub.Close();
        server.Stop();
        watcher.join();
    }
    RemoveTokenFile(tokenFile, gate.token);
    fmt::print(context.out, "The console has stopped.\n");
    return 0;
}

} // namespace tkraid
