// Builds without TLS (Windows): the server speaks plain HTTP only.
#include "http_os.h"

#include <stdexcept>

namespace tkraid::http {

bool TlsAvailable() {
    return false;
}

std::function<void(Tcp::socket)> MakeTlsStarter(Server::Core &, const std::string &,
                                                const std::string &) {
    throw std::runtime_error("this build has no TLS; serve on loopback without --tls-cert.");
}

} // namespace tkraid::http
