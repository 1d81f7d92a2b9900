// The host's server: accepts the Wine driver's connections on 127.0.0.1 and
// answers each command with the emulated controller of the machine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tkhost {

struct ServerOptions {
    std::string machineDir;
    std::vector<uint8_t> token;
};

// What the connections share with the server; they keep it alive, so a
// connection may outlive the server's Run.
struct ServerState {
    ServerOptions options;
    std::mutex lock;
    std::condition_variable idle;
    int inFlight = 0; // commands being answered right now
    bool stopping = false;
};

class Server {
public:
    explicit Server(ServerOptions options) : state_(std::make_shared<ServerState>()) {
        state_->options = std::move(options);
    }
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    // Binds an ephemeral port on 127.0.0.1. False with `error` on failure.
    bool Listen(std::string *error);
    uint16_t PortNumber() const { return port_; }
    // Serves until `stopFd` becomes readable, then waits for the commands in
    // flight to end, so that no command is cut off halfway.
    void Run(int stopFd);

private:
    std::shared_ptr<ServerState> state_;
    int listener_ = -1;
    uint16_t port_ = 0;
};

// Answers one authenticated connection until the peer closes it.
void Serve(ServerState &state, int peer);

// The ports 0..31 of the machine that have a controller.
uint32_t ControllerPortMask(const std::string &machineDir);

} // namespace tkhost
