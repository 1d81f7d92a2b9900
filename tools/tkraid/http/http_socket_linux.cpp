/*
 * Lets a restarted server bind its port despite connections in TIME_WAIT.
 */
#include "http_os.h"

namespace tkraid::http {

void PrepareListener(Tcp::acceptor &acceptor) {
    beast::error_code ignored;
    acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
}

} // namespace tkraid::http
