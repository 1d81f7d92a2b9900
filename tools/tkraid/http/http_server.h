// The small HTTP/1.1 server under `tkraid serve` and `tkraid monitor
// --listen`: asynchronous I/O on a few threads, every request bounded while
// it is read (request line, header bytes and count, body also when chunked,
// a deadline for the whole request), a bounded number of connections of
// which those that have not yet shown the right to be served are dropped
// first, and a pool of workers for handlers that may block.
//
// Each request passes two steps: `Admit` on the I/O thread, cheap (the
// checks, fixed answers), and, when it lets the request through, `Serve` on
// a worker thread. Only a connection whose request `Admit` trusts is kept
// alive; every other one is closed after its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tkraid::http {

struct Limits {
    std::size_t requestTarget = 2048; // bytes of the path and query
    std::size_t headerBytes = 8192;   // the request line and every header field
    std::size_t headerFields = 64;
    std::size_t bodyBytes = 16 * 1024; // also when sent in chunks
    // A request, from its first byte (or from the end of the one before), must
    // arrive within this; a slow client is dropped, never waited for.
    std::chrono::milliseconds readDeadline{5000};
    // A trusted connection may wait this long between requests.
    std::chrono::milliseconds idleDeadline{60000};
    std::chrono::milliseconds writeDeadline{30000};
    std::size_t connections = 512; // all connections together
    // Connections that not-yet-trusted clients may hold: beyond it, the oldest
    // of them is dropped, so that a trusted client always gets in.
    std::size_t untrustedConnections = 384;
    std::size_t requestsPerConnection = 10000;
    std::size_t workers = 16;         // threads for handlers that may block
    std::size_t queuedRequests = 256; // waiting for a worker; beyond: 503
    std::size_t ioThreads = 2;
    std::size_t streamBacklog = 1 << 20; // bytes a stream's reader may lag behind
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;                                      // as sent: "GET", "POST", ...
    std::string target;                                      // as sent
    std::string path;                                        // percent-decoded
    std::vector<std::pair<std::string, std::string>> params; // decoded query
    std::vector<Header> headers;
    std::string body;
    std::vector<std::string> matches; // the route's groups, [0] the whole path

    // The first header of that name (names compare without case); "" when none.
    std::string_view HeaderValue(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    bool HasParam(std::string_view key) const;
    std::string Param(std::string_view key) const;
};

// An answer's body sent in pieces as they come: the live event stream.
class Stream {
public:
    virtual ~Stream() = default;
    // Queues `text` for the client; false once the stream is closed (the client
    // went away, read too slowly, or the server stops).
    virtual bool Send(std::string text) = 0;
    virtual bool Open() const = 0;
    virtual void Close() = 0;
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<Header> headers;
    // Set by a handler that answers with a stream: called with it once the
    // header is sent; the body is then whatever the stream is given.
    std::function<void(std::shared_ptr<Stream>)> stream;

    void SetHeader(std::string name, std::string value);
    void SetContent(std::string text, std::string type);
};

enum class Admission {
    Answered,        // `Admit` filled the response; the connection closes after it
    AnsweredTrusted, // the same, and the client may keep the connection
    ServeTrusted,    // `Serve` answers on a worker thread
};

// Where the server listens and how: plain, or TLS with a certificate and key
// (PEM files; only in builds with TLS).
struct Endpoint {
    std::string host;
    int port = 0; // 0: any free port
    std::string tlsCert;
    std::string tlsKey;
};

class Server {
public:
    using Admit = std::function<Admission(const Request &, Response &)>;
    using Serve = std::function<void(Request &, Response &)>;
    // Headers added to every answer.
    Server(Limits limits, Admit admit, Serve serve, std::vector<Header> defaultHeaders = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens; returns the port. Throws std::runtime_error with a
    // sentence when the address cannot be bound or the TLS files do not work.
    int Listen(const Endpoint &endpoint);
    // Serves on threads of its own until Stop().
    void Start();
    // Closes every connection, waits for the handlers that run, and returns.
    void Stop();
    // Open connections, for tests and the status line.
    std::size_t Connections() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// Whether this build can serve TLS.
bool TlsAvailable();

} // namespace tkraid::http
