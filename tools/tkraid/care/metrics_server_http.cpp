#include "metrics_server.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "session.h"

namespace tkraid {

namespace {

// Compares without stopping at the first difference.
bool SameSecret(const std::string &a, const std::string &b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

class HttpMetricsServer : public MetricsServer {
public:
    HttpMetricsServer(const ListenAddress &address, std::string token)
        : address_(address), token_(std::move(token)) {
        server_.set_payload_max_length(1024);
        server_.set_keep_alive_max_count(1);
        server_.set_read_timeout(5, 0);
        server_.set_write_timeout(5, 0);
        server_.Get("/metrics",
                    [this](const httplib::Request &q, httplib::Response &r) { Answer(q, r); });
        const auto refuse = [](const httplib::Request &, httplib::Response &r) {
            r.status = 405;
            r.set_header("Allow", "GET, HEAD");
            r.set_content("only GET and HEAD\n", "text/plain");
        };
        server_.Post("/metrics", refuse);
        server_.Put("/metrics", refuse);
        server_.Delete("/metrics", refuse);
        server_.Patch("/metrics", refuse);
        server_.set_error_handler([](const httplib::Request &, httplib::Response &r) {
            if (r.body.empty()) {
                r.set_content(fmt::format("status {}\n", r.status), "text/plain");
            }
        });
        port_ = address.port == 0
                    ? server_.bind_to_any_port(address.host)
                    : (server_.bind_to_port(address.host, address.port) ? address.port : -1);
        if (port_ <= 0) {
            throw Failure(fmt::format("cannot listen on {}:{}.", address.host, address.port));
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HttpMetricsServer() override {
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void Publish(std::string text) override {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    int Port() const override { return port_; }

private:
    bool HostAllowed(const std::string &host) const {
        const std::string port = fmt::format(":{}", port_);
        std::vector<std::string> names{address_.host};
        if (IsLoopback(address_.host)) {
            names.insert(names.end(), {"localhost", "127.0.0.1", "[::1]"});
        }
        for (const std::string &name : names) {
            if (host == name + port || host == name) {
                return true;
            }
        }
        return false;
    }

    void Answer(const httplib::Request &q, httplib::Response &r) {
        if (!HostAllowed(q.get_header_value("Host"))) {
            r.status = 421;
            r.set_content("unknown host\n", "text/plain");
            return;
        }
        if (!token_.empty() &&
            !SameSecret(q.get_header_value("Authorization"), "Bearer " + token_)) {
            r.status = 401;
            r.set_header("WWW-Authenticate", "Bearer");
            r.set_content("a bearer token is needed\n", "text/plain");
            return;
        }
        std::lock_guard lock(mutex_);
        r.set_content(text_, "text/plain; version=0.0.4; charset=utf-8");
    }

    ListenAddress address_;
    std::string token_;
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::string text_;
};

} // namespace

bool HasMetricsServer() {
    return true;
}

std::unique_ptr<MetricsServer> StartMetricsServer(const ListenAddress &address,
                                                  const std::string &token) {
    if (!IsLoopback(address.host) && token.empty()) {
        throw Failure(fmt::format("--listen on {}, which is not a loopback address, needs "
                                  "--listen-token-file.",
                                  address.host));
    }
    return std::make_unique<HttpMetricsServer>(address, token);
}

} // namespace tkraid
