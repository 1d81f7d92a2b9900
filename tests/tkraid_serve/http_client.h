// A small HTTP client for the server tests: one connection per request (or
// one kept for several), every wait bounded, plain or TLS, and raw
// connections for requests no well-behaved client sends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tkraid::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 0;
    Headers headers;
    std::string body;
    // The first header of that name (without case), "" when none.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

class HttpClient {
public:
    explicit HttpClient(int port, bool tls = false);
    ~HttpClient();
    HttpClient(HttpClient &&) noexcept;

    // Sent with every request (a request's own headers of the same name win).
    void SetDefaultHeaders(Headers headers) { defaults_ = std::move(headers); }
    // Keeps the connection between requests while the server allows.
    void KeepAlive(bool keep) { keepAlive_ = keep; }
    void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
    // Connects from this loopback address (e.g. "127.0.0.7").
    void SetSource(const std::string &address);
    // TLS 1.2 only, offering only these suites (OpenSSL names).
    void OfferOnly(const std::string &tls12Ciphers);

    // Nothing when no answer came (refused, closed, timed out).
    std::optional<Reply> Send(const std::string &method, const std::string &path,
                              const Headers &headers = {}, const std::string &body = "",
                              const std::string &contentType = "application/json");
    std::optional<Reply> Get(const std::string &path, const Headers &headers = {}) {
        return Send("GET", path, headers);
    }
    std::optional<Reply> Post(const std::string &path, const std::string &body,
                              const Headers &headers = {}) {
        return Send("POST", path, headers, body);
    }
    std::optional<Reply> Delete(const std::string &path, const std::string &body = "",
                                const Headers &headers = {}) {
        return Send("DELETE", path, headers, body);
    }
    // With the body's content type given.
    std::optional<Reply> Post(const std::string &path, const std::string &body,
                              const char *contentType) {
        return Send("POST", path, {}, body, contentType);
    }
    std::optional<Reply> Delete(const std::string &path, const std::string &body,
                                const char *contentType) {
        return Send("DELETE", path, {}, body, contentType);
    }
    // Reads the body of a GET as it comes, piece by piece, until `more`
    // returns false, the server ends it or `limit` passes; the status, or
    // nothing when no header came.
    std::optional<int> Stream(const std::string &path, const Headers &headers,
                              const std::function<bool(std::string_view)> &more,
                              std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Headers defaults_;
    bool keepAlive_ = false;
    std::chrono::milliseconds timeout_{30000};
};

// A TCP connection to loopback that sends exactly the bytes it is given.
class RawConnection {
public:
    explicit RawConnection(int port, const std::string &source = "");
    ~RawConnection();
    RawConnection(RawConnection &&) noexcept;
    bool Connected() const;
    // False when the server closed the connection.
    bool Write(std::string_view bytes);
    // What arrives within `wait` (up to `most` bytes); stops early at the end
    // of the connection.
    std::string Read(std::chrono::milliseconds wait, std::size_t most = 1 << 20);
    // Whether the server closed the connection (read gives end or a reset)
    // within `wait`.
    bool ClosedWithin(std::chrono::milliseconds wait);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The resident memory of a process in KiB (from /proc), 0 when unknown.
long ResidentKiB(int pid);

} // namespace tkraid::testing
