#include "http_os.h"

#include <winsock2.h>

namespace tkraid::http {

void PrepareListener(Tcp::acceptor &acceptor) {
    // Without it another program could bind the same port (SO_REUSEADDR) and
    // take the requests that carry the token.
    BOOL exclusive = TRUE;
    setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
}

} // namespace tkraid::http
