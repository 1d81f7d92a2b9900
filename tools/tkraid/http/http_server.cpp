#include "http_session.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "http_os.h"

namespace tkraid::http {

namespace {

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> Unescape(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            unsigned char byte = 0;
            const char *digits = text.data() + i + 1;
            if (std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) {
                return std::nullopt;
            }
            c = static_cast<char>(byte);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            c = ' ';
        }
        if (c == '\0') {
            return std::nullopt;
        }
        out += c;
    }
    return out;
}

void Accept(Server::Core &core);

void AcceptLater(Server::Core &core) {
    // Out of descriptors or memory for a moment: try again soon rather than spin.
    core.acceptPause->expires_after(std::chrono::milliseconds(50));
    core.acceptPause->async_wait([&core](beast::error_code ec) {
        if (!ec && !core.stopping) {
            Accept(core);
        }
    });
}

void Accept(Server::Core &core) {
    core.acceptor->async_accept(asio::make_strand(core.NextIo()),
                                [&core](beast::error_code ec, Tcp::socket socket) {
                                    if (core.stopping) {
                                        return;
                                    }
                                    if (ec) {
                                        return AcceptLater(core);
                                    }
                                    beast::error_code ignored;
                                    socket.set_option(Tcp::no_delay(true), ignored);
                                    core.startSession(std::move(socket));
                                    Accept(core);
                                });
}

} // namespace

std::string_view Request::HeaderValue(std::string_view name) const {
    for (const Header &h : headers) {
        if (SameName(h.name, name)) {
            return h.value;
        }
    }
    return {};
}

bool Request::HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header &h) { return SameName(h.name, name); });
}

bool Request::HasParam(std::string_view key) const {
    return std::any_of(params.begin(), params.end(), [&](const auto &p) { return p.first == key; });
}

std::string Request::Param(std::string_view key) const {
    for (const auto &[k, v] : params) {
        if (k == key) {
            return v;
        }
    }
    return {};
}

void Response::SetHeader(std::string name, std::string value) {
    for (Header &h : headers) {
        if (SameName(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::move(name), std::move(value)});
}

void Response::SetContent(std::string text, std::string type) {
    body = std::move(text);
    contentType = std::move(type);
}

Response Refusal(int status, std::string text) {
    Response r;
    r.status = status;
    r.body = std::move(text);
    return r;
}

bool DecodeTarget(Request &request) {
    const std::string_view target = request.target;
    const std::size_t mark = target.find('?');
    auto path = Unescape(target.substr(0, mark), false);
    if (!path || path->empty() || path->front() != '/') {
        return false;
    }
    request.path = std::move(*path);
    std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        const std::size_t eq = pair.find('=');
        auto key = Unescape(pair.substr(0, eq), true);
        auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (!key || !value) {
            return false;
        }
        if (!key->empty()) {
            request.params.emplace_back(std::move(*key), std::move(*value));
        }
        query = end == std::string_view::npos ? "" : query.substr(end + 1);
    }
    return true;
}

RequestParser::RequestParser(const Limits &limits) : limits_(limits) {
    header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    body_limit(limits.bodyBytes);
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method,
                                    beast::string_view target, int httpVersion,
                                    beast::error_code &ec) {
    version = httpVersion;
    if (target.size() > limits_.requestTarget) {
        refusal = 414;
        ec = bhttp::error::header_limit;
        return;
    }
    request.method = std::string(method);
    request.target = std::string(target);
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code &ec) {
    ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  beast::error_code &ec) {
    if (request.headers.size() >= limits_.headerFields) {
        refusal = 431;
        ec = bhttp::error::header_limit;
        return;
    }
    request.headers.push_back({std::string(name), std::string(value)});
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t> &length,
                                      beast::error_code &ec) {
    if (length && *length > limits_.bodyBytes) {
        refusal = 413;
        ec = bhttp::error::body_limit;
    }
}

bool RequestParser::Append(beast::string_view piece, beast::error_code &ec) {
    if (request.body.size() + piece.size() > limits_.bodyBytes) {
        refusal = 413;
        ec = bhttp::error::body_limit;
        return false;
    }
    request.body.append(piece.data(), piece.size());
    return true;
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code &ec) {
    return Append(body, ec) ? body.size() : 0;
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                                         beast::error_code &ec) {
    if (size > limits_.bodyBytes || extensions.size() > 256) {
        refusal = 413;
        ec = bhttp::error::body_limit;
    }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code &ec) {
    return Append(body, ec) ? body.size() : 0;
}

namespace {

template <class M> void AddHeaders(M &m, const Response &r, const std::vector<Header> &defaults) {
    for (const Header &h : defaults) {
        m.set(h.name, h.value);
    }
    for (const Header &h : r.headers) {
        m.set(h.name, h.value);
    }
    m.set(bhttp::field::content_type, r.contentType);
}

} // namespace

bhttp::response<bhttp::string_body> ToMessage(Response &&r, const Request &request,
                                              const std::vector<Header> &defaults, int version,
                                              bool keepAlive) {
    bhttp::response<bhttp::string_body> m(static_cast<bhttp::status>(r.status), version);
    AddHeaders(m, r, defaults);
    const std::size_t length = r.body.size();
    if (request.method != "HEAD") {
        m.body() = std::move(r.body);
    }
    m.keep_alive(keepAlive);
    m.content_length(length);
    return m;
}

bhttp::response<bhttp::empty_body> StreamHead(const Response &r,
                                              const std::vector<Header> &defaults, int version) {
    bhttp::response<bhttp::empty_body> m(static_cast<bhttp::status>(r.status), version);
    AddHeaders(m, r, defaults);
    m.keep_alive(false);
    m.chunked(true);
    return m;
}

Server::Core::Core(Limits l, Admit a, Serve s, std::vector<Header> h)
    : limits(l), admit(std::move(a)), serve(std::move(s)), defaultHeaders(std::move(h)),
      pool(std::max<std::size_t>(1, l.workers)) {}

bool Server::Core::Register(const std::shared_ptr<SessionBase> &session, EntryRef &ref) {
    // The victim is let go only after the lock: its last reference may be
    // this one, and its end takes the lock.
    std::shared_ptr<SessionBase> victim;
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            return false;
        }
        if (live >= limits.connections || untrusted >= limits.untrustedConnections) {
            // The oldest connection that has not shown a right to be served goes.
            const auto oldest = std::find_if(entries.begin(), entries.end(), [](const Entry &e) {
                return !e.trusted && !e.evicted;
            });
            if (oldest == entries.end()) {
                return false;
            }
            oldest->evicted = true;
            --live;
            --untrusted;
            victim = oldest->session.lock();
        }
        ref = entries.insert(entries.end(), Entry{session, false, false});
        ++live;
        ++untrusted;
    }
    if (victim) {
        victim->Evict();
    }
    return true;
}

void Server::Core::Trust(EntryRef ref) {
    std::lock_guard lock(mutex);
    if (!ref->trusted && !ref->evicted) {
        --untrusted;
    }
    ref->trusted = true;
}

void Server::Core::Forget(EntryRef ref) {
    std::lock_guard lock(mutex);
    if (!ref->evicted) {
        --live;
        untrusted -= ref->trusted ? 0 : 1;
    }
    entries.erase(ref);
}

void Server::Core::EvictAll() {
    std::vector<std::shared_ptr<SessionBase>> all;
    {
        std::lock_guard lock(mutex);
        for (const Entry &e : entries) {
            if (auto s = e.session.lock()) {
                all.push_back(std::move(s));
            }
        }
    }
    for (const auto &s : all) {
        s->Evict();
    }
}

Server::Server(Limits limits, Admit admit, Serve serve, std::vector<Header> defaultHeaders)
    : core_(std::make_shared<Core>(limits, std::move(admit), std::move(serve),
                                   std::move(defaultHeaders))) {}

Server::~Server() {
    Stop();
}

int Server::Listen(const Endpoint &endpoint) {
    Core &core = *core_;
    beast::error_code ec;
    const auto address = asio::ip::make_address(endpoint.host, ec);
    if (ec) {
        throw std::runtime_error(
            fmt::format("\"{}\" is not an IP address to listen on.", endpoint.host));
    }
    const Tcp::endpoint where(address, static_cast<unsigned short>(endpoint.port));
    core.acceptor.emplace(core.io);
    core.acceptor->open(where.protocol(), ec);
    if (!ec) {
        PrepareListener(*core.acceptor);
        core.acceptor->bind(where, ec);
    }
    if (!ec) {
        core.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        throw std::runtime_error(
            fmt::format("cannot listen on {}:{}: {}.", endpoint.host, endpoint.port, ec.message()));
    }
    core.acceptPause.emplace(core.io);
    if (endpoint.tlsCert.empty()) {
        core.startSession = [&core](Tcp::socket socket) {
            StartSession<beast::tcp_stream>(core, std::move(socket));
        };
    } else {
        core.startSession = MakeTlsStarter(core, endpoint.tlsCert, endpoint.tlsKey);
    }
    return core.acceptor->local_endpoint().port();
}

asio::io_context &Server::Core::NextIo() {
    const std::size_t i = nextIo++ % (moreIo.size() + 1);
    return i == 0 ? io : *moreIo[i - 1];
}

void Server::Start() {
    Core &core = *core_;
    for (std::size_t i = 1; i < std::max<std::size_t>(1, core.limits.ioThreads); ++i) {
        core.moreIo.push_back(std::make_unique<asio::io_context>(1));
        core.keepRunning.push_back(asio::make_work_guard(*core.moreIo.back()));
    }
    Accept(core);
    core.threads.emplace_back([&core] { core.io.run(); });
    for (const auto &io : core.moreIo) {
        core.threads.emplace_back([&io = *io] { io.run(); });
    }
}

void Server::Stop() {
    Core &core = *core_;
    if (core.stopping.exchange(true)) {
        return;
    }
    asio::post(core.io, [&core] {
        beast::error_code ignored;
        if (core.acceptor) {
            core.acceptor->close(ignored);
        }
        if (core.acceptPause) {
            core.acceptPause->cancel();
        }
    });
    core.EvictAll();
    core.pool.join(); // handlers that run finish; their answers go nowhere
    core.io.stop();
    for (const auto &io : core.moreIo) {
        io->stop();
    }
    for (std::thread &t : core.threads) {
        t.join();
    }
    core.threads.clear();
}

std::size_t Server::Connections() const {
    std::lock_guard lock(core_->mutex);
    return core_->live;
}

} // namespace tkraid::http
