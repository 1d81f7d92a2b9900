/*
 * Serves loopback TCP connections, each on its own detached thread. Listen must succeed before
 * Run, which accepts peers until the stop descriptor wakes it. Serve takes a peer through the
 * handshake, opens the port it asked for, then loops over request header, input, command and
 * reply. The threads share one ServerState: Enter and Leave count the commands being executed
 * there, and Run sets its stopping flag and waits for the count to reach zero.
 */
#include "server.h"

#include "full_io.h"
#include "port.h"
#include "protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tkhost {
namespace {

// The callback gets the number of bytes already moved, so a short recv is continued at p + done
// and does not overwrite the start.
bool ReadAll(int fd, void *data, size_t length) {
    auto *p = static_cast<uint8_t *>(data);
    return tkemu::MoveAll(length,
                          [&](size_t done) { return recv(fd, p + done, length - done, 0); });
}

// MSG_NOSIGNAL makes a send to a closed peer return an error. Without it SIGPIPE would by default
// end the process, and every other connection with it.
bool WriteAll(int fd, const void *data, size_t length) {
    const auto *p = static_cast<const uint8_t *>(data);
    return tkemu::MoveAll(
        length, [&](size_t done) { return send(fd, p + done, length - done, MSG_NOSIGNAL); });
}

bool SendWord(int fd, uint32_t value) {
    uint8_t word[4];
    Put32(word, value);
    return WriteAll(fd, word, sizeof word);
}

// Limits receiving only. Zero seconds means recv waits without limit.
void SetTimeout(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The flag is tested and the count raised under one lock, so no command can slip in after Run has
// set stopping. Each true result needs exactly one Leave.
bool Enter(ServerState &state) {
    std::lock_guard<std::mutex> lock(state.lock);
    if (state.stopping) {
        return false;
    }
    ++state.inFlight;
    return true;
}

void Leave(ServerState &state) {
    std::lock_guard<std::mutex> lock(state.lock);
    if (--state.inFlight == 0) {
        state.idle.notify_all();
    }
}

// An exception leaving a detached thread would terminate the whole host, and would also skip the
// Leave that Run waits for. It becomes a failed command instead.
bool Answer(tkemu::Port &port, const Request &request, uint8_t *buffer) {
    try {
        return port.Control(request.ioctl, buffer, request.outLength);
    } catch (...) {
        return false;
    }
}

} // namespace

// Bit p stands for port p, so controllers on ports 0 and 2 give 5. The shift is on 1u because port
// 31 would not fit a signed int.
uint32_t ControllerPortMask(const std::string &machineDir) {
    uint32_t mask = 0;
    for (int p = 0; p < 32; ++p) {
        if (tkemu::OpenPort(machineDir, p) != nullptr) {
            mask |= 1u << p;
        }
    }
    return mask;
}

Server::~Server() {
    if (listener_ >= 0) {
        close(listener_);
    }
}

bool Server::Listen(std::string *error) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname reads the choice back for PortNumber.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        *error = std::string("listening on 127.0.0.1: ") + std::strerror(errno);
        return false;
    }
    port_ = ntohs(address.sin_port);
    return true;
}

void Server::Run(int stopFd) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Tested before the listener, so a connection that arrives together with the stop is not
        // accepted. Any event counts, including a hangup of the other end.
        if (fds[1].revents != 0) {
            break;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            continue;
        }
        std::thread([state = state_, peer] { Serve(*state, peer); }).detach();
    }
    close(listener_);
    listener_ = -1;
    std::unique_lock<std::mutex> lock(state_->lock);
    state_->stopping = true;
    // The wait releases the lock, which Leave needs to lower the count. A command that hangs
    // delays the return by 30 seconds at most.
    state_->idle.wait_for(lock, std::chrono::seconds(30), [this] { return state_->inFlight == 0; });
}

namespace {

bool Handshake(const ServerOptions &options, int peer, int *port) {
    uint8_t hello[kHelloBytes];
    if (!ReadAll(peer, hello, sizeof hello) || Get32(hello) != kMagic ||
        Get32(hello + 4) != kVersion) {
        return false;
    }
    const uint32_t tokenLength = Get32(hello + 12);
    // The length comes from the peer, so it is held to kMaxToken before it sizes an allocation. An
    // oversized one gives an empty vector, and the next test refuses it without reading.
    std::vector<uint8_t> token(tokenLength <= kMaxToken ? tokenLength : 0);
    if (tokenLength > kMaxToken || !ReadAll(peer, token.data(), token.size()) ||
        !SameToken(options.token, token.data(), token.size())) {
        std::fprintf(stderr, "tkemu-host: refused a peer that did not present the run's token\n");
        return false;
    }
    const uint32_t number = Get32(hello + 8);
    if (number >= kMaxPorts) {
        return false;
    }
    *port = int(number);
    return true;
}

} // namespace

void Serve(ServerState &state, int peer) {
    int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // An unauthenticated peer may not hold a thread for long.
    SetTimeout(peer, 5);
    int number = -1;
    std::unique_ptr<tkemu::Port> port;
    if (Handshake(state.options, peer, &number)) {
        port = tkemu::OpenPort(state.options.machineDir, number);
        if (SendWord(peer, port ? kWelcomeOpened : kWelcomeNoController) && port) {
            SetTimeout(peer, 0);
            // The reply's header and buffer go out in one write.
            std::vector<uint8_t> reply(kReplyBytes + kMaxBuffer);
            uint8_t *const buffer = reply.data() + kReplyBytes;
            uint8_t header[kRequestBytes];
            while (ReadAll(peer, header, sizeof header)) {
                const Request request{Get32(header), Get32(header + 4), Get32(header + 8)};
                if (!RequestFits(request)) {
                    break; // the stream cannot be trusted any more
                }
                // Bytes past the input start as zero, so nothing from an earlier request shows
                // through. With 16 bytes in and 64 out, bytes 16 to 63 are zero until the command
                // writes them.
                std::fill(buffer, buffer + request.outLength, 0);
                // Enter comes after the input has arrived, so a peer that is slow to send does not
                // count as a command in flight.
                if (!ReadAll(peer, buffer, request.inLength) || !Enter(state)) {
                    break;
                }
                const bool done = Answer(*port, request, buffer);
                Leave(state);
                Put32(reply.data(), done ? kReplyDone : 0);
                // A failed command is answered by the header alone, with length 0, so the peer
                // must not wait for a buffer.
                Put32(reply.data() + 4, done ? request.outLength : 0);
                if (!WriteAll(peer, reply.data(), kReplyBytes + (done ? request.outLength : 0))) {
                    break;
                }
            }
        }
    }
    close(peer);
}

} // namespace tkhost
