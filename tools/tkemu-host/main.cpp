// tkemu-host: answers the Wine test driver's port devices with the emulated
// controller of a machine directory, so that the DLL under Wine and the Linux
// build meet the very same controller code and files.
//
//   tkemu-host --machine DIR --token-file FILE --ready-file FILE
//
// FILE holds the run's token in hex; only peers that present it are served.
// Once listening, the ready file receives "host_port=N" and "port_mask=M"
// (bit p: a controller on port p). SIGTERM or SIGINT stop it after the
// commands in flight.
#include "protocol.h"
#include "server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

int gStopPipe[2] = {-1, -1};

void OnStop(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(gStopPipe[1], &byte, 1);
}

int Usage() {
    std::fprintf(stderr, "usage: tkemu-host --machine DIR --token-file FILE --ready-file FILE\n");
    return 2;
}

bool WriteReady(const std::string &path, uint16_t hostPort, uint32_t mask) {
    std::string const partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << "host_port=" << hostPort << "\nport_mask=" << mask << "\n";
        if (!out.flush()) {
            return false;
        }
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string machine, tokenFile, readyFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const option = argv[i];
        if (option == "--machine") {
            machine = argv[i + 1];
        } else if (option == "--token-file") {
            tokenFile = argv[i + 1];
        } else if (option == "--ready-file") {
            readyFile = argv[i + 1];
        } else {
            return Usage();
        }
    }
    if (argc % 2 == 0 || machine.empty() || tokenFile.empty() || readyFile.empty()) {
        return Usage();
    }

    std::ifstream in(tokenFile);
    std::stringstream text;
    text << in.rdbuf();
    tkhost::ServerOptions options{machine, {}};
    if (!in || !tkhost::ParseHexToken(text.str(), &options.token)) {
        std::fprintf(stderr, "tkemu-host: %s does not hold a hex token of 16 to 256 bytes\n",
                     tokenFile.c_str());
        return 1;
    }
    const uint32_t mask = tkhost::ControllerPortMask(machine);
    if (mask == 0) {
        std::fprintf(stderr, "tkemu-host: the machine in %s has no controller\n", machine.c_str());
        return 1;
    }

    tkhost::Server server(std::move(options));
    std::string error;
    if (pipe(gStopPipe) != 0 || !server.Listen(&error)) {
        std::fprintf(stderr, "tkemu-host: %s\n", error.c_str());
        return 1;
    }
    std::signal(SIGTERM, OnStop);
    std::signal(SIGINT, OnStop);
    std::signal(SIGPIPE, SIG_IGN);
    if (!WriteReady(readyFile, server.PortNumber(), mask)) {
        std::fprintf(stderr, "tkemu-host: cannot write %s\n", readyFile.c_str());
        return 1;
    }
    std::fprintf(stderr, "tkemu-host: serving %s on 127.0.0.1:%u\n", machine.c_str(),
                 unsigned(server.PortNumber()));
    server.Run(gStopPipe[0]);
    return 0;
}
