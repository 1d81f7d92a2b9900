// The monitor's /metrics endpoint for Prometheus. It binds the address it is
// given (loopback unless told otherwise), answers GET and HEAD of /metrics
// only, checks the Host header against the address it serves, and, with a
// token, wants `Authorization: Bearer TOKEN`. A non-loopback address needs a
// token.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tkraid {

class MetricsServer {
public:
    virtual ~MetricsServer() = default;
    // The text served from now on.
    virtual void Publish(std::string text) = 0;
    virtual int Port() const = 0;
};

struct ListenAddress {
    std::string host;
    int port = 0;
};

// "127.0.0.1:9105", "[::1]:9105" or "9105" (loopback). Nothing when malformed.
std::optional<ListenAddress> ParseListenAddress(const std::string &text);
bool IsLoopback(const std::string &host);

// Whether this build can serve /metrics at all (--listen).
bool HasMetricsServer();

// Starts serving in a thread of its own. Throws Failure when the address
// cannot be bound, or is not loopback and `token` is empty.
std::unique_ptr<MetricsServer> StartMetricsServer(const ListenAddress &address,
                                                  const std::string &token);

} // namespace tkraid
