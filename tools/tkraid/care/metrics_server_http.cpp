/*
 * Serves the latest published text over HTTP from memory. StartMetricsServer refuses an unfit
 * address, then builds an HttpMetricsServer, whose constructor binds, works out the accepted Host
 * values and only then starts the server. From then on Publish replaces the text while Answer
 * reads it on the server's thread, with mutex_ guarding that one shared string. The host list,
 * token and port do not change after the start and need no lock.
 */
#include "metrics_server.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "http_server.h"
#include "same_secret.h"
#include "session.h"

namespace tkraid {

namespace {

// A scraper or two: few connections, small requests, no bodies.
http::Limits MetricsLimits() {
    http::Limits l;
    l.headerBytes = 4096;
    l.headerFields = 32;
    l.bodyBytes = 1024;
    l.connections = 64;
    l.untrustedConnections = 48;
    l.workers = 1;
    l.ioThreads = 1;
    return l;
}

class HttpMetricsServer : public MetricsServer {
public:
    HttpMetricsServer(const ListenAddress &address, std::string token)
        : address_(address), token_(std::move(token)),
          server_(
              MetricsLimits(),
              [this](const http::Request &q, http::Response &r) { return Answer(q, r); },
              [](http::Request &, http::Response &) {}) {
        try {
            // The port that Listen returns, not the requested one, goes into the host list and
            // Port().
            port_ = server_.Listen(http::Endpoint{address.host, address.port, "", ""});
        } catch (const std::runtime_error &e) {
            throw Failure(e.what());
        }
        // The address it listens on and, on loopback, the names of loopback, each with the port.
        std::vector<std::string> names{
            address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host};
        if (IsLoopback(address.host)) {
            names.insert(names.end(), {"localhost", "127.0.0.1", "[::1]"});
        }
        for (const std::string &name : names) {
            hosts_.push_back(fmt::format("{}:{}", name, port_));
        }
        server_.Start();
    }
    // Stops the server while all members still exist, since Answer uses them through `this`.
    ~HttpMetricsServer() override { server_.Stop(); }

    void Publish(std::string text) override {
        // The text is swapped as a whole under the lock, so a request gets the old or the new one,
        // not a mixture.
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    int Port() const override { return port_; }

private:
    // Every answer comes from here, on the server's I/O thread: the text is in memory.
    http::Admission Answer(const http::Request &q, http::Response &r) {
        using A = http::Admission;
        // Must match in full, port included. The order of checks matters: host, then token, then
        // path and method, so a request without the token gets 401 whatever path it asks for. Only
        // answers past the first two checks are AnsweredTrusted.
        if (std::find(hosts_.begin(), hosts_.end(), q.HeaderValue("Host")) == hosts_.end()) {
            r.status = 421;
            r.body = "unknown host\n";
            return A::Answered;
        }
        // The token is compared in constant time by the compare `serve` uses too.
        if (!token_.empty() && !SameSecret(q.HeaderValue("Authorization"), "Bearer " + token_)) {
            r.status = 401;
            r.SetHeader("WWW-Authenticate", "Bearer");
            r.body = "a bearer token is needed\n";
            return A::Answered;
        }
        if (q.path != "/metrics") {
            r.status = 404;
            r.body = "only /metrics is served here\n";
            return A::AnsweredTrusted;
        }
        if (q.method != "GET" && q.method != "HEAD") {
            r.status = 405;
            r.SetHeader("Allow", "GET, HEAD");
            r.body = "only GET and HEAD\n";
            return A::AnsweredTrusted;
        }
        std::lock_guard lock(mutex_);
        // Before the first Publish this text is empty.
        r.SetContent(text_, "text/plain; version=0.0.4; charset=utf-8");
        return A::AnsweredTrusted;
    }

    ListenAddress address_;
    std::string token_;
    std::vector<std::string> hosts_;
    int port_ = -1;
    std::mutex mutex_;
    std::string text_;
    http::Server server_; // last: stopped before the rest goes
};

} // namespace

bool HasMetricsServer() {
    return true;
}

std::unique_ptr<MetricsServer> StartMetricsServer(const ListenAddress &address,
                                                  const std::string &token) {
    // Comes before the token check, so that a build which cannot serve such an address does not
    // first ask for a token file.
    if (!IsLoopback(address.host) && !http::TlsAvailable()) {
        throw Failure(fmt::format("--listen on {}: this build serves /metrics on loopback only.",
                                  address.host));
    }
    if (!IsLoopback(address.host) && token.empty()) {
        throw Failure(fmt::format("--listen on {}, which is not a loopback address, needs "
                                  "--listen-token-file.",
                                  address.host));
    }
    return std::make_unique<HttpMetricsServer>(address, token);
}

} // namespace tkraid
