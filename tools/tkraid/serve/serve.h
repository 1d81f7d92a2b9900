// The serve room: the HTTP server of the web console, its REST API, the
// event stream and the embedded page. It runs the care room's watch loop
// for its live view and the views for its answers; the commands room only
// registers the command that starts it.
//
// `tkraid serve`: the web console and its REST API.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace tkraid {

struct ServeOptions {
    std::string listen;    // HOST:PORT; empty: loopback on the default port
    std::string tokenFile; // empty: the default place
    std::string tlsCert;   // both or neither
    std::string tlsKey;
    std::vector<std::string> allowHosts; // more names the Host header may carry
    double interval = 1.0;               // seconds between looks at the inventories
    bool printUrl = false; // print the URL of the server running with these options, and end
};

int ServeConsole(const Context &context, const ServeOptions &options);

} // namespace tkraid
