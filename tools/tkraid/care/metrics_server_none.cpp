// Builds without an HTTP server: --listen is refused; --textfile still works.
#include "metrics_server.h"

#include "session.h"

namespace tkraid {

bool HasMetricsServer() {
    return false;
}

std::unique_ptr<MetricsServer> StartMetricsServer(const ListenAddress &, const std::string &) {
    throw Failure("--listen is not available in this build; use --textfile DIR.");
}

} // namespace tkraid
