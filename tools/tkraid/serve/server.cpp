// `tkraid serve`: binds, prints the URL with the secret token, keeps the
// token in a file only its owner can read, checks every request and serves
// the API, the live stream and the console until SIGINT or SIGTERM.
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "console.h"

#include "delivery.h"
#include "guard.h"
#include "lock_file.h"
#include "metrics.h"
#include "metrics_server.h"
#include "service.h"
#include "work_guard.h"

namespace tkraid {

namespace fs = std::filesystem;
using namespace serve;

namespace {

constexpr int kDefaultPort = 8470;
constexpr std::size_t kMaxBody = 16 * 1024;
constexpr std::size_t kWorkerThreads = 32; // live streams take one each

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

fs::path DefaultTokenFile() {
    if (geteuid() == 0) {
        return "/var/lib/tkraid/serve.token";
    }
    const char *state = std::getenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    const fs::path base = state && *state ? fs::path(state)
                          : home && *home ? fs::path(home) / ".local/state"
                                          : fs::temp_directory_path();
    return base / "tkraid/serve.token";
}

// Written afresh, readable by the owner only, never through a link.
void WriteTokenFile(const fs::path &path, const std::string &token) {
    std::error_code ignored;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ignored);
    }
    fs::remove(path, ignored);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = token + "\n";
    const bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
                    write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) {
        close(fd);
    }
    if (!ok) {
        throw Failure(fmt::format("cannot write the token file {}: {}.", path.string(),
                                  std::strerror(errno)));
    }
}

std::string SelfProgram() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw Failure("cannot tell where the tkraid program is (/proc/self/exe).");
    }
    return self.string();
}

bool ChangesSomething(const std::string &method) {
    return method != "GET" && method != "HEAD";
}

// The checks before any handler: rate, Host, token, CSRF header.
httplib::Server::HandlerResponse CheckRequest(const httplib::Request &req, httplib::Response &res,
                                              RateLimit &rate, const std::set<std::string> &hosts,
                                              const std::string &token) {
    using R = httplib::Server::HandlerResponse;
    if (!rate.Allow(req.remote_addr)) {
        res.set_header("Retry-After", "1");
        SendError(res, 429, "too many requests; wait a moment.");
        return R::Handled;
    }
    if (!HostAllowed(hosts, req.get_header_value("Host"))) {
        SendError(res, 421, "this server does not answer for that host name.");
        return R::Handled;
    }
    if (req.method == "OPTIONS") { // no cross-origin requests, so no preflight either
        SendError(res, 405, "cross-origin requests are not served.");
        return R::Handled;
    }
    if (req.path == "/" && req.has_param("token")) {
        if (!SameSecret(req.get_param_value("token"), token)) {
            SendError(res, 401, "the token is wrong; open the URL that tkraid serve printed.");
            return R::Handled;
        }
        res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                 kTokenCookie, token));
        res.set_redirect("/", 303); // the token leaves the address bar and the history
        return R::Handled;
    }
    const auto given =
        TokenFrom(req.get_header_value("Authorization"), req.get_header_value("Cookie"));
    if (!given || !SameSecret(*given, token)) {
        SendError(res, 401, "a token is needed; open the URL that tkraid serve printed.");
        return R::Handled;
    }
    if (ChangesSomething(req.method) && req.get_header_value(kCsrfHeader) != "1") {
        SendError(
            res, 403,
            fmt::format("requests that change something need the {}: 1 header.", kCsrfHeader));
        return R::Handled;
    }
    return R::Unhandled;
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
            Json now = SnapshotJson(s.context);
            std::string listed = Dump(now);
            if (listed != last) {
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

std::unique_ptr<httplib::Server> MakeServer(const ServeOptions &o) {
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        throw Failure("--tls-cert and --tls-key go together.");
    }
    if (o.tlsCert.empty()) {
        return std::make_unique<httplib::Server>();
    }
    auto server = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
    if (!server->is_valid()) {
        throw Failure(
            fmt::format("cannot use the certificate {} with the key {}.", o.tlsCert, o.tlsKey));
    }
    return server;
}

// Blocks SIGINT and SIGTERM in every thread; one thread waits for them and stops the server.
std::thread StopOnSignal(httplib::Server &server, Service &s) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return std::thread([set, &server, &s] {
        int signal = 0;
        sigwait(&set, &signal);
        s.hub.Close();
        server.stop();
    });
}

} // namespace

int ServeConsole(const Context &context, const ServeOptions &o) {
    const ListenAddress address = ParseListen(o.listen);
    auto server = MakeServer(o);
    Service s;
    s.context = context;
    s.context.json = true;
    // The children see the machine, the spares and the event log that the server sees.
    std::vector<std::string> base{"--config", context.config, "--state-dir", context.stateDir};
    if (!context.machine.empty()) {
        base.insert(base.end(), {"--machine", context.machine});
    }
    s.runner = std::make_unique<TaskRunner>(SelfProgram(), base, [&s](const Task &t) {
        s.hub.Publish("task", ToJson(t));
        if (t.state != "running" || t.output.size() == 1) {
            s.hub.Publish("event", ToJson(TaskEvent(t)));
        }
    });
    std::unique_ptr<LockFile> careLock = TakeCare();
    if (!careLock) {
        fmt::print(context.out, "A monitor runs on this machine: it takes care of the arrays and "
                                "keeps the event log; the console shows what it sees, and this "
                                "server takes the care over when the monitor ends.\n");
    }
    s.watcher = MakeWatcher(s, careLock != nullptr);

    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server->set_payload_max_length(kMaxBody);
    server->set_read_timeout(10, 0);
    server->set_keep_alive_max_count(100);
    server->set_default_headers({{"Cache-Control", "no-store"},
                                 {"X-Content-Type-Options", "nosniff"},
                                 {"X-Frame-Options", "DENY"},
                                 {"Referrer-Policy", "no-referrer"},
                                 {"Content-Security-Policy",
                                  "default-src 'self'; img-src 'self' data:; "
                                  "frame-ancestors 'none'; form-action 'self'; base-uri 'none'"}});
    const int port = address.port == 0
                         ? server->bind_to_any_port(address.host)
                         : (server->bind_to_port(address.host, address.port) ? address.port : -1);
    if (port < 0) {
        throw Failure(fmt::format("cannot listen on {}:{}: {}.", address.host, address.port,
                                  std::strerror(errno)));
    }
    const std::set<std::string> extra(o.allowHosts.begin(), o.allowHosts.end());
    const auto hosts = AllowedHosts(address.host, port, extra);
    const std::string token = NewToken();
    RateLimit rate(50, 200);
    server->set_pre_routing_handler([&](const httplib::Request &req, httplib::Response &res) {
        return CheckRequest(req, res, rate, hosts, token);
    });
    AddApiRoutes(*server, s);
    AddStreamRoute(*server, s);
    AddConsoleRoutes(*server);

    const fs::path tokenFile = o.tokenFile.empty() ? DefaultTokenFile() : fs::path(o.tokenFile);
    WriteTokenFile(tokenFile, token);
    if (!IsLoopback(address.host)) {
        fmt::print(stderr,
                   "tkraid: warning: listening on {}, not on loopback: anyone who can "
                   "reach it and has the token can change the arrays{}.\n",
                   address.host,
                   o.tlsCert.empty() ? ", and without --tls-cert the token "
                                       "crosses the network in the clear"
                                     : "");
    }
    const std::string shownHost = address.host.find(':') != std::string::npos
                                      ? "[" + address.host + "]"
                                  : address.host == "0.0.0.0" ? "127.0.0.1"
                                                              : address.host;
    fmt::print(context.out, "The console is at {}://{}:{}/?token={}\nThe token is in {}.\n",
               o.tlsCert.empty() ? "http" : "https", shownHost, port, token, tokenFile.string());
    std::fflush(context.out);

    std::thread stopper = StopOnSignal(*server, s);
    std::thread watcher([&s, &o, lock = std::move(careLock)]() mutable {
        WatchInventories(s, o.interval, std::move(lock));
    });
    server->listen_after_bind();
    s.hub.Close();
    watcher.join();
    if (stopper.joinable()) {
        pthread_kill(stopper.native_handle(), SIGTERM), stopper.join();
    }
    std::error_code ignored;
    fs::remove(tokenFile, ignored);
    fmt::print(context.out, "The console has stopped.\n");
    return 0;
}

} // namespace tkraid
