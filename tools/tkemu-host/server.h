// The host's server: accepts the Wine driver's connections on 127.0.0.1 and
// answers each command with the emulated controller of the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tkhost {

struct ServerOptions {
    std::string machineDir;
    std::vector<uint8_t> token;
};

class Server {
public:
    explicit Server(ServerOptions options) : options_(std::move(options)) {}
    // Binds an ephemeral port on 127.0.0.1. False with `error` on failure.
    bool Listen(std::string *error);
    uint16_t PortNumber() const { return port_; }
    // Serves until `stopFd` becomes readable, then waits for the commands in
    // flight to end.
    void Run(int stopFd);

private:
    void Serve(int peer);
    bool Handshake(int peer, int *port);

    ServerOptions options_;
    int listener_ = -1;
    uint16_t port_ = 0;
};

// The ports 0..31 of the machine that have a controller.
uint32_t ControllerPortMask(const std::string &machineDir);

} // namespace tkhost
