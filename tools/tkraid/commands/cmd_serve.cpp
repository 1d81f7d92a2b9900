// `tkraid serve`, where the HTTP server is built.
#include <memory>

#include "commands.h"
#include "serve.h"

namespace tkraid {

void RegisterServe(CommandTable &table) {
    // Held by shared_ptr because the parser writes into the fields, and the callback reads them,
    // after this function has returned.
    auto o = std::make_shared<ServeOptions>();
    // An option left out leaves its field untouched, so the defaults in force are those
    // ServeOptions starts with.
    CLI::App *s = table.Add(
        "serve", "Serve the web console and its REST API (loopback unless --listen says otherwise)",
        [o](const Context &context) { return ServeConsole(context, *o); });
    s->add_option("--listen", o->listen, "Address and port, e.g. 127.0.0.1:8470 (port 0: any)")
        ->type_name("HOST:PORT");
    s->add_option("--token-file", o->tokenFile, "Where to keep the secret token (mode 0600)")
        ->type_name("FILE");
    s->add_option("--tls-cert", o->tlsCert, "Serve HTTPS with this certificate (PEM)")
        ->type_name("FILE");
    s->add_option("--tls-key", o->tlsKey, "The certificate's private key (PEM)")->type_name("FILE");
    s->add_option("--allow-host", o->allowHosts,
                  "Another host name the browser may use for this server (e.g. behind a proxy)")
        ->type_name("NAME");
    // Only sets a field: the same callback runs with or without it, and ServeConsole receives the
    // flag with the other options.
    s->add_flag("--print-url", o->printUrl,
                "Print the console's URL, with the token of the server that runs with the same "
                "--listen and --token-file, and end");
    // The validator runs while the command line is parsed, so a value it rejects ends the command
    // before ServeConsole is called.
    s->add_option("--interval", o->interval, "Seconds between looks at the inventories (default 1)")
        ->check(SecondsValidator())
        ->type_name("SECONDS");
}

} // namespace tkraid
