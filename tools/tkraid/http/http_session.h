// The inside of the HTTP server: the shared state of the connections, the
// bounded request parser and one connection's life, written once for plain
// and TLS streams.
#pragma once

#include <utility> // before Asio under C++20

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http_server.h"

namespace tkraid::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void Run() = 0;
    // Closes the connection from any thread.
    virtual void Evict() = 0;
};

struct Server::Core {
    struct Entry {
        std::weak_ptr<SessionBase> session;
        bool trusted = false;
        bool evicted = false;
    };
    using EntryRef = std::list<Entry>::iterator;

    Core(Limits l, Admit a, Serve s, std::vector<Header> h);

    // Adds a new connection, dropping the oldest untrusted one when the bound
    // is reached; false when every place is held by trusted connections.
    bool Register(const std::shared_ptr<SessionBase> &session, EntryRef &ref);
    void Trust(EntryRef ref);
    void Forget(EntryRef ref);
    void EvictAll();

    // Declared before the I/O context and the pool so that they outlive the
    // sessions those destroy.
    mutable std::mutex mutex;
    std::list<Entry> entries;
    std::size_t live = 0;
    std::size_t untrusted = 0;

    const Limits limits;
    const Admit admit;
    const Serve serve;
    const std::vector<Header> defaultHeaders;
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> stopping{false};

    // One I/O context a thread, each connection on one of them: a context
    // run by several threads hands its events from thread to thread (a
    // wake-up each), one of its own keeps a connection on its thread. The
    // first context also accepts.
    asio::io_context io;
    std::vector<std::unique_ptr<asio::io_context>> moreIo;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::atomic<std::size_t> nextIo{0};
    asio::io_context &NextIo();
    std::optional<Tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> acceptPause;
    std::function<void(Tcp::socket)> startSession; // plain or TLS
    std::shared_ptr<void> tlsContext;
    asio::thread_pool pool;
    std::vector<std::thread> threads;
};

// Reads one request into a Request, refusing it as soon as a bound is passed;
// `refusal` then holds the status to answer.
class RequestParser : public bhttp::basic_parser<true> {
public:
    explicit RequestParser(const Limits &limits);
    Request request;
    int version = 11;
    int refusal = 0;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code &ec) override;
    void on_response_impl(int, beast::string_view, int, beast::error_code &ec) override;
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       beast::error_code &ec) override;
    void on_header_impl(beast::error_code &) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t> &length,
                           beast::error_code &ec) override;
    std::size_t on_body_impl(beast::string_view body, beast::error_code &ec) override;
    void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                              beast::error_code &ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code &ec) override;
    void on_finish_impl(beast::error_code &) override {}

    bool Append(beast::string_view piece, beast::error_code &ec);

    const Limits &limits_;
};

// Splits the target into its decoded path and query; false when it cannot
// be decoded (bad escapes, NUL bytes).
bool DecodeTarget(Request &request);

// The answer of a handler as it goes out.
bhttp::response<bhttp::string_body> ToMessage(Response &&response, const Request &request,
                                              const std::vector<Header> &defaults, int version,
                                              bool keepAlive);
bhttp::response<bhttp::empty_body> StreamHead(const Response &response,
                                              const std::vector<Header> &defaults, int version);
Response Refusal(int status, std::string text);

template <class S>
class Session : public SessionBase, public std::enable_shared_from_this<Session<S>> {
public:
    template <class... A>
    explicit Session(Server::Core &core, A &&...args)
        : core_(core), stream_(std::forward<A>(args)...), buffer_(core.limits.headerBytes + 4096) {}
    ~Session() override {
        if (registered_) {
            core_.Forget(entry_);
        }
    }

    Server::Core::EntryRef &Entry() { return entry_; }
    void Registered() { registered_ = true; }

    void Run() override {
        asio::dispatch(stream_.get_executor(),
                       [self = this->shared_from_this()] { self->Begin(); });
    }

    void Evict() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
    }

    // The stream handed to a handler: sends through the session while it lives.
    class Writer : public Stream {
    public:
        explicit Writer(const std::shared_ptr<Session> &s) : session_(s) {}
        bool Send(std::string text) override {
            const auto s = session_.lock();
            if (!s || s->closed_) {
                return false;
            }
            asio::post(s->stream_.get_executor(),
                       [s, text = std::move(text)]() mutable { s->Queue(std::move(text)); });
            return true;
        }
        bool Open() const override {
            const auto s = session_.lock();
            return s && !s->closed_;
        }
        void Close() override {
            if (const auto s = session_.lock()) {
                s->Evict();
            }
        }

    private:
        std::weak_ptr<Session> session_;
    };

private:
    static constexpr bool kTls = !std::is_same_v<S, beast::tcp_stream>;

    beast::tcp_stream &Lowest() { return beast::get_lowest_layer(stream_); }

    void Begin() {
        if constexpr (kTls) {
            Lowest().expires_after(core_.limits.readDeadline);
            stream_.async_handshake(S::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) {
                                            return self->Close();
                                        }
                                        self->ReadRequest();
                                    });
        } else {
            ReadRequest();
        }
    }

    void ReadRequest() {
        parser_.emplace(core_.limits);
        Lowest().expires_after(served_ > 0 ? core_.limits.idleDeadline : core_.limits.readDeadline);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnRead(ec);
                          });
    }

    void OnRead(beast::error_code ec) {
        Lowest().expires_never();
        if (ec) {
            const int refusal =
                parser_->refusal != 0            ? parser_->refusal
                : ec == bhttp::error::body_limit ? 413
                : ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow ? 431
                                                                                          : 0;
            if (refusal != 0) {
                version_ = 11;
                Answer(Refusal(refusal, "the request is too large.\n"), false);
            } else if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
                       ec == asio::error::operation_aborted) {
                Close();
            } else {
                version_ = 11;
                Answer(Refusal(400, "the request is not HTTP.\n"), false);
            }
            return;
        }
        ++served_;
        version_ = parser_->version;
        keepAlive_ = parser_->keep_alive();
        request_ = std::move(parser_->request);
        parser_.reset();
        if (!DecodeTarget(request_)) {
            return Answer(Refusal(400, "the request's path cannot be read.\n"), false);
        }
        Response response;
        Admission admission = Admission::Answered;
        try {
            admission = core_.admit(request_, response);
        } catch (const std::exception &) {
            return Answer(Refusal(500, "the server failed.\n"), false);
        }
        if (admission != Admission::Answered) {
            trusted_ = true;
            core_.Trust(entry_);
        }
        if (admission != Admission::ServeTrusted) {
            return Answer(std::move(response), trusted_);
        }
        if (core_.queued.fetch_add(1) >= core_.limits.queuedRequests) {
            core_.queued.fetch_sub(1);
            Response busy = Refusal(503, "the server is busy; try again.\n");
            busy.SetHeader("Retry-After", "1");
            return Answer(std::move(busy), trusted_);
        }
        asio::post(core_.pool, [self = this->shared_from_this(), response]() mutable {
            try {
                self->core_.serve(self->request_, response);
            } catch (const std::exception &) {
                response = Refusal(500, "the server failed.\n");
            }
            self->core_.queued.fetch_sub(1);
            asio::post(self->stream_.get_executor(),
                       [self, response = std::move(response)]() mutable {
                           self->Answer(std::move(response), self->trusted_);
                       });
        });
    }

    void Answer(Response response, bool keep) {
        if (closed_) {
            return;
        }
        if (response.stream) {
            return StartStream(std::move(response));
        }
        keep =
            keep && keepAlive_ && served_ < core_.limits.requestsPerConnection && !core_.stopping;
        message_.emplace(
            ToMessage(std::move(response), request_, core_.defaultHeaders, version_, keep));
        Lowest().expires_after(core_.limits.writeDeadline);
        bhttp::async_write(
            stream_, *message_,
            [self = this->shared_from_this(), keep](beast::error_code ec, std::size_t) {
                self->Lowest().expires_never();
                self->message_.reset();
                if (ec) {
                    return self->Close();
                }
                if (keep) {
                    return self->ReadRequest();
                }
                self->Linger();
            });
    }

    void StartStream(Response response) {
        streamHead_.emplace(StreamHead(response, core_.defaultHeaders, version_));
        serializer_.emplace(*streamHead_);
        writing_ = true;
        Lowest().expires_after(core_.limits.writeDeadline);
        bhttp::async_write_header(
            stream_, *serializer_,
            [self = this->shared_from_this(),
             open = std::move(response.stream)](beast::error_code ec, std::size_t) {
                self->Lowest().expires_never();
                if (ec) {
                    return self->Close();
                }
                self->writing_ = false;
                self->WatchForHangUp();
                open(std::make_shared<Writer>(self));
                self->Pump();
            });
    }

    // A stream's client sends nothing more; reading tells when it goes away.
    void WatchForHangUp() {
        stream_.async_read_some(asio::buffer(drain_), [self = this->shared_from_this()](
                                                          beast::error_code ec, std::size_t) {
            if (ec) {
                return self->Close();
            }
            self->WatchForHangUp();
        });
    }

    void Queue(std::string text) {
        if (closed_) {
            return;
        }
        pendingBytes_ += text.size();
        pending_.push_back(std::move(text));
        if (pendingBytes_ > core_.limits.streamBacklog) {
            return Close(); // the reader does not keep up
        }
        if (!writing_) {
            Pump();
        }
    }

    void Pump() {
        if (pending_.empty() || closed_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        current_ = std::move(pending_.front());
        pending_.pop_front();
        pendingBytes_ -= current_.size();
        Lowest().expires_after(core_.limits.writeDeadline);
        asio::async_write(stream_, bhttp::make_chunk(asio::buffer(current_)),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->Lowest().expires_never();
                              if (ec) {
                                  return self->Close();
                              }
                              self->Pump();
                          });
    }

    // After the last answer: no more sending, and what the client still sends
    // is read away for a moment, so that it gets the answer rather than a reset.
    void Linger() {
        beast::error_code ignored;
        if constexpr (!kTls) {
            Lowest().socket().shutdown(Tcp::socket::shutdown_send, ignored);
        }
        Lowest().expires_after(std::chrono::seconds(1));
        DrainUntilClosed(0);
    }

    void DrainUntilClosed(std::size_t drained) {
        stream_.async_read_some(asio::buffer(drain_), [self = this->shared_from_this(), drained](
                                                          beast::error_code ec, std::size_t n) {
            if (ec || drained + n > 64 * 1024) {
                return self->Close();
            }
            self->DrainUntilClosed(drained + n);
        });
    }

    void Close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        beast::error_code ignored;
        Lowest().socket().shutdown(Tcp::socket::shutdown_both, ignored);
        Lowest().close();
        pending_.clear();
    }

    Server::Core &core_;
    S stream_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    Request request_;
    std::optional<bhttp::response<bhttp::string_body>> message_;
    std::optional<bhttp::response<bhttp::empty_body>> streamHead_;
    std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer_;
    std::deque<std::string> pending_;
    std::string current_;
    std::array<char, 1024> drain_{};
    std::size_t pendingBytes_ = 0;
    std::size_t served_ = 0;
    int version_ = 11;
    bool keepAlive_ = false;
    bool trusted_ = false;
    bool writing_ = false;
    std::atomic<bool> closed_{false};
    bool registered_ = false;
    Server::Core::EntryRef entry_{};
};

// Starts a session on an accepted socket when the bound of connections allows.
template <class S, class... A> void StartSession(Server::Core &core, A &&...args) {
    auto session = std::make_shared<Session<S>>(core, std::forward<A>(args)...);
    if (core.Register(session, session->Entry())) {
        session->Registered();
        session->Run();
    }
}

} // namespace tkraid::http
