#include "http_client.h"

#include <utility> // before Asio under C++20

#include <algorithm>
#include <fstream>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace tkraid::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;

namespace {

// The sizes are compared first because std::equal with three iterators would read past a shorter
// b. The casts are needed since tolower is undefined for negative char values.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Runs the I/O until `done` or the time is up; false on time out.
bool RunUntil(asio::io_context &io, const bool &done, std::chrono::milliseconds limit) {
    // A context that ran out of work stays stopped and would run nothing more, so it is restarted
    // here and again inside the loop.
    io.restart();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) {
        io.run_one_until(until);
        if (io.stopped()) {
            io.restart();
        }
    }
    return done;
}

} // namespace

std::string Reply::Header(std::string_view name) const {
    for (const auto &[n, v] : headers) {
        if (SameName(n, name)) {
            return v;
        }
    }
    return "";
}

// Tells a header with an empty value from an absent one; Header() gives "" for both.
bool Reply::HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &h) { return SameName(h.first, name); });
}

// At most one of plain and secure is set, chosen by tls; neither set means no connection. The
// context stands before the streams so that it is destroyed after them. The buffer can hold bytes
// read beyond one reply, so it lives as long as the connection, not the request.
struct HttpClient::Impl {
    int port;
    bool tls;
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    beast::flat_buffer buffer;
    std::string source;

    // Needs an open stream: the optional is dereferenced unchecked.
    beast::tcp_stream &Lowest() { return tls ? beast::get_lowest_layer(*secure) : *plain; }

    // Closes the TCP socket without a TLS shutdown. Clearing the buffer keeps leftovers of the old
    // connection from being parsed as the start of the next reply. Does no harm when nothing is
    // open.
    void Drop() {
        if (plain || secure) {
            beast::error_code ignored;
            Lowest().socket().close(ignored);
        }
        plain.reset();
        secure.reset();
        buffer.clear();
    }

    bool Connect(std::chrono::milliseconds limit) {
        // An existing stream counts as connected even if the server has closed it meanwhile; Send
        // finds that out when its exchange fails.
        if (plain || secure) {
            return true;
        }
        if (tls) {
            secure.emplace(io, ssl);
        } else {
            plain.emplace(io);
        }
        bool done = false;
        beast::error_code result;
        // The socket must be open before it can be bound; port 0 lets the system choose one. An
        // address that does not parse makes make_address throw.
        if (!source.empty()) {
            auto &socket = Lowest().socket();
            socket.open(Tcp::v4(), result);
            socket.bind(Tcp::endpoint(asio::ip::make_address(source), 0), result);
            if (result) {
                Drop();
                return false;
            }
        }
        // This deadline is not renewed for the TLS handshake, so it covers connect and handshake
        // together.
        Lowest().expires_after(limit);
        Lowest().async_connect(
            Tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
            [&](beast::error_code ec) {
                result = ec;
                done = true;
            });
        if (!RunUntil(io, done, limit) || result) {
            Drop();
            return false;
        }
        if (tls) {
            // Still true from the connect; without the reset RunUntil would return before the
            // handshake ran.
            done = false;
            secure->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) {
                result = ec;
                done = true;
            });
            if (!RunUntil(io, done, limit) || result) {
                Drop();
                return false;
            }
        }
        return true;
    }

    // Runs one operation on whichever stream is in use; `start` is generic because both branches
    // are compiled. Each call renews the deadline, as one left from an earlier request would end
    // this one early. False means time out or error, but only RunUntil's time out drops the
    // connection here.
    template <class F> bool Do(F &&start, std::chrono::milliseconds limit) {
        bool done = false;
        beast::error_code result;
        Lowest().expires_after(limit);
        auto finish = [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        };
        if (tls) {
            start(*secure, finish);
        } else {
            start(*plain, finish);
        }
        // The extra 500 ms let the stream's own deadline come first: with a limit of 30000 it ends
        // the operation at 30000, and `finish` runs while the locals it refers to still exist,
        // before this wait gives up at 30500.
        if (!RunUntil(io, done, limit + std::chrono::milliseconds(500))) {
            Drop();
            return false;
        }
        return !result;
    }
};

HttpClient::HttpClient(int port, bool tls) : impl_(std::make_unique<Impl>()) {
    impl_->port = port;
    impl_->tls = tls;
    // Accepts a certificate no authority signed, such as the self-signed one TlsServer makes.
    impl_->ssl.set_verify_mode(asio::ssl::verify_none);
}

// Takes effect at the next connect; a kept connection stays on its old address.
void HttpClient::SetSource(const std::string &address) {
    impl_->source = address;
}

// The cipher list does not govern TLS 1.3 suites, hence the version cap. Call it before
// connecting, because a TLS stream takes its settings from the context when it is created.
void HttpClient::OfferOnly(const std::string &tls12Ciphers) {
    SSL_CTX_set_max_proto_version(impl_->ssl.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(impl_->ssl.native_handle(), tls12Ciphers.c_str());
}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient &&) noexcept = default;

namespace {

bhttp::request<bhttp::string_body> MakeRequest(const std::string &method, const std::string &path,
                                               const Headers &defaults, const Headers &headers,
                                               const std::string &body,
                                               const std::string &contentType, int port,
                                               bool keep) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(path);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    // set() replaces a field of the same name, so the order decides: the request's headers
    // override the defaults, and both can override Host.
    for (const auto &[n, v] : defaults) {
        req.set(n, v);
    }
    for (const auto &[n, v] : headers) {
        req.set(n, v);
    }
    // Comes after the headers, so with a body `contentType` replaces any Content-Type given there.
    if (!body.empty()) {
        req.set(bhttp::field::content_type, contentType);
        req.body() = body;
    }
    req.keep_alive(keep);
    // Derives the length fields from the body, so it must follow the body's assignment.
    req.prepare_payload();
    return req;
}

template <class M> Headers HeadersOf(const M &m) {
    Headers out;
    for (const auto &f : m) {
        out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return out;
}

} // namespace

std::optional<Reply> HttpClient::Send(const std::string &method, const std::string &path,
                                      const Headers &headers, const std::string &body,
                                      const std::string &contentType) {
    Impl &c = *impl_;
    // A second round happens only after a failure on a reused connection, time outs included. Drop
    // has then cleared both streams, so `reused` is false and another failure ends the call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = c.plain || c.secure;
        if (!c.Connect(timeout_)) {
            return std::nullopt;
        }
        auto req =
            MakeRequest(method, path, defaults_, headers, body, contentType, c.port, keepAlive_);
        bhttp::response_parser<bhttp::string_body> parser;
        // 64 << 20 is 67108864 bytes; a longer body fails the read and gives no reply.
        parser.body_limit(64 << 20);
        // A HEAD reply may announce a length but carries no body; without skip the parser would
        // wait for it.
        if (method == "HEAD") {
            parser.skip(true);
        }
        const bool sent = c.Do([&](auto &s, auto &f) { bhttp::async_write(s, req, f); }, timeout_);
        // The read must not start after a failed write, since a time out there has already
        // destroyed the stream.
        const bool read =
            sent &&
            c.Do([&](auto &s, auto &f) { bhttp::async_read(s, c.buffer, parser, f); }, timeout_);
        if (!read) {
            c.Drop();
            if (reused) {
                continue; // the server closed the kept connection: once more on a new one
            }
            return std::nullopt;
        }
        auto &m = parser.get();
        Reply reply{static_cast<int>(m.result_int()), HeadersOf(m), std::move(m.body())};
        if (!keepAlive_ || !m.keep_alive()) {
            c.Drop();
        }
        return reply;
    }
    return std::nullopt;
}

// Starts on a fresh connection and asks the server to close it afterwards. `limit` counts only
// from the header's arrival; the steps before it are bounded by timeout_. Once a header came, the
// status is returned however the body ends.
std::optional<int> HttpClient::Stream(const std::string &path, const Headers &headers,
                                      const std::function<bool(std::string_view)> &more,
                                      std::chrono::milliseconds limit) {
    Impl &c = *impl_;
    c.Drop();
    if (!c.Connect(timeout_)) {
        return std::nullopt;
    }
    auto req = MakeRequest("GET", path, defaults_, headers, "", "", c.port, false);
    if (!c.Do([&](auto &s, auto &f) { bhttp::async_write(s, req, f); }, timeout_)) {
        return std::nullopt;
    }
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    if (!c.Do([&](auto &s, auto &f) { bhttp::async_read_header(s, c.buffer, parser, f); },
              timeout_)) {
        c.Drop();
        return std::nullopt;
    }
    const int status = static_cast<int>(parser.get().result_int());
    const auto until = std::chrono::steady_clock::now() + limit;
    char piece[4096];
    while (!parser.is_done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // The parser moves data and size as it fills the piece, so both are set anew each round.
        // If size is 4000 afterwards, 4096 - 4000 = 96 bytes came.
        parser.get().body().data = piece;
        parser.get().body().size = sizeof piece;
        bool ok =
            c.Do([&](auto &s, auto &f) { bhttp::async_read_some(s, c.buffer, parser, f); }, left);
        const std::size_t got = sizeof piece - parser.get().body().size;
        // Looked at before `ok`, so bytes that came along with an error still reach `more`.
        if (got > 0 && !more(std::string_view(piece, got))) {
            break;
        }
        if (!ok) {
            break;
        }
    }
    c.Drop();
    return status;
}

// `connected` records how the constructor's connect went and stays true after a close; `closed` is
// set by the first failed read or write and is not reset.
struct RawConnection::Impl {
    asio::io_context io;
    Tcp::socket socket{io};
    bool connected = false;
    bool closed = false;
};

RawConnection::RawConnection(int port, const std::string &source)
    : impl_(std::make_unique<Impl>()) {
    beast::error_code ec;
    if (!source.empty()) {
        impl_->socket.open(Tcp::v4(), ec);
        impl_->socket.bind(Tcp::endpoint(asio::ip::make_address(source), 0), ec);
    }
    impl_->socket.connect(
        Tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    impl_->connected = !ec;
}

RawConnection::~RawConnection() = default;
RawConnection::RawConnection(RawConnection &&) noexcept = default;

bool RawConnection::Connected() const {
    return impl_->connected;
}

bool RawConnection::Write(std::string_view bytes) {
    if (!impl_->connected || impl_->closed) {
        return false;
    }
    bool done = false;
    beast::error_code result;
    asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                      [&](beast::error_code ec, std::size_t) {
                          result = ec;
                          done = true;
                      });
    if (!RunUntil(impl_->io, done, std::chrono::seconds(5))) {
        // Cancelling makes the pending handler due, and the second run lets it finish while `done`
        // and `result` still exist. Part of the bytes may have been sent, and the connection is
        // not marked closed.
        impl_->socket.cancel();
        RunUntil(impl_->io, done, std::chrono::seconds(1));
        return false;
    }
    if (result) {
        impl_->closed = true;
    }
    return !result;
}

// Keeps collecting after the first bytes, so a quiet but open connection takes the whole `wait`.
std::string RawConnection::Read(std::chrono::milliseconds wait, std::size_t most) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + wait;
    char piece[4096];
    while (impl_->connected && !impl_->closed && out.size() < most &&
           std::chrono::steady_clock::now() < until) {
        bool done = false;
        beast::error_code result;
        std::size_t got = 0;
        impl_->socket.async_read_some(asio::buffer(piece),
                                      [&](beast::error_code ec, std::size_t n) {
                                          result = ec;
                                          got = n;
                                          done = true;
                                      });
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Rounding down can leave 0 ms, with which RunUntil would give up without polling; hence
        // at least 1 ms.
        if (!RunUntil(impl_->io, done, std::max(left, std::chrono::milliseconds(1)))) {
            impl_->socket.cancel();
            RunUntil(impl_->io, done, std::chrono::seconds(1));
            break;
        }
        out.append(piece, got);
        if (result) {
            impl_->closed = true;
        }
    }
    return out;
}

// Discards whatever it reads, so a later Read cannot return it. The loop is needed because one
// Read may stop early at its default of 1048576 bytes. A connection that was never made counts as
// closed.
bool RawConnection::ClosedWithin(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!impl_->closed && std::chrono::steady_clock::now() < until) {
        Read(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()));
    }
    return impl_->closed || !impl_->connected;
}

long ResidentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // For "VmRSS:     1234 kB", stol skips the blanks after the prefix and stops before
            // the unit, giving 1234.
            return std::stol(line.substr(6));
        }
    }
    // Also reached when the process is gone: the file does not open and the first getline fails.
    return 0;
}

} // namespace tkraid::testing
