// What the HTTP server leaves to each system and build: how a listening
// socket is prepared, and TLS where the build has it.
#pragma once

#include "http_session.h"

namespace tkraid::http {

// Linux: the address may be bound again at once after a restart. Windows:
// no other program may bind the same port while the server holds it.
void PrepareListener(Tcp::acceptor &acceptor);

// The session starter for TLS with these PEM files; throws std::runtime_error
// when they do not work or the build has no TLS.
std::function<void(Tcp::socket)> MakeTlsStarter(Server::Core &core, const std::string &certFile,
                                                const std::string &keyFile);

} // namespace tkraid::http
