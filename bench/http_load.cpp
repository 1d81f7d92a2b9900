// Load on an HTTP server over loopback, for bench/serve_vs_nginx.sh: N
// clients on kept-alive connections send GETs of one path for a while
// (latencies and requests a second), or N live streams wait for the first
// message that a command makes the server send (how far apart they get it).
//
//   bench_http_load load PORT PATH CLIENTS SECONDS [HEADER...]
//   bench_http_load fanout PORT PATH STREAMS -- COMMAND ARGS...   [HEADER in TKRAID_BENCH_HEADER]
#include <utility> // before Asio under C++20

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The address is the IPv4 loopback, so the server under test has to listen there; the cast is
// needed because braces refuse to narrow an int to the port type.
Tcp::endpoint Loopback(int port) {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Builds the one GET that a client sends again and again. Each entry of `headers` is "Name:
// value"; set() replaces a field of the same name, so a given Host takes the place of the default
// one.
bhttp::request<bhttp::empty_body> MakeRequest(int port, const std::string &path,
                                              const std::vector<std::string> &headers) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, path, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    for (const std::string &h : headers) {
        const auto colon = h.find(':');
        // Skips the colon and at most one space after it: "X-A: b" has its colon at 3, so the name
        // is "X-A" and the value starts at 5. With "X-A:b" it starts at 4.
        req.set(h.substr(0, colon), h.substr(colon + 1 + (h[colon + 1] == ' ' ? 1 : 0)));
    }
    // Comes after the given headers, so that a "Connection: close" among them does not end the
    // connection after one response.
    req.keep_alive(true);
    return req;
}

// Each client is a thread with its own io_context and blocking calls, so it has one request in
// flight at a time. Returns 0 only if at least one request succeeded and nothing failed.
int Load(int port, const std::string &path, int clients, double seconds,
         const std::vector<std::string> &headers) {
    std::mutex mutex;
    std::vector<double> all;
    std::atomic<long> failures{0};
    std::atomic<std::size_t> bytes{0};
    // One deadline for all clients, taken before the threads start. It is checked between
    // requests, so a request begun in time is finished and counted.
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            asio::io_context io;
            std::vector<double> mine;
            const auto req = MakeRequest(port, path, headers);
            // Each pass is one connection; a failed request or a response that ends keep-alive
            // comes back here to connect again.
            while (Clock::now() < until) {
                beast::error_code ec;
                Tcp::socket socket(io);
                socket.connect(Loopback(port), ec);
                if (ec) {
                    ++failures;
                    continue;
                }
                // Without this, Nagle's algorithm could hold back small writes and show up in the
                // latencies.
                socket.set_option(Tcp::no_delay(true));
                // Lives as long as the connection, since a read may take in bytes beyond the end
                // of one response, which the next read needs.
                beast::flat_buffer buffer;
                while (Clock::now() < until) {
                    const auto start = Clock::now();
                    bhttp::write(socket, req, ec);
                    bhttp::response<bhttp::string_body> res;
                    // A read after a failed write would overwrite the error in `ec`.
                    if (!ec) {
                        bhttp::read(socket, buffer, res, ec);
                    }
                    if (ec || res.result_int() != 200) {
                        ++failures;
                        break;
                    }
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                    bytes += res.body().size();
                    if (!res.keep_alive()) {
                        break;
                    }
                }
            }
            // Latencies are merged once per client at its end, so the lock adds nothing to the
            // timed requests.
            std::lock_guard lock(mutex);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    std::sort(all.begin(), all.end());
    const double count = static_cast<double>(all.size());
    // Picks from the sorted latencies by truncated index: of 5 samples, 0.50 gives 2.5 and so
    // index 2, the third. The min() keeps a q of 1 within the vector.
    const auto at = [&](double q) {
        return all.empty() ? 0.0
                           : all[std::min(all.size() - 1, static_cast<std::size_t>(q * count))];
    };
    // `body_bytes` is the mean body size of the successful requests, in whole bytes.
    std::printf("{\"requests\": %zu, \"per_second\": %.0f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, "
                "\"max_ms\": %.3f, \"failures\": %ld, \"body_bytes\": %zu}\n",
                all.size(), count / seconds, at(0.50), at(0.99), all.empty() ? 0.0 : all.back(),
                failures.load(), all.empty() ? 0 : bytes.load() / all.size());
    return failures.load() == 0 && !all.empty() ? 0 : 1;
}

// Reads one stream until a frame of `event: state` arrives after `armed`.
int Fanout(int port, const std::string &path, int streams, char **command,
           const std::vector<std::string> &headers) {
    // `open` counts the streams that have seen the server's ": open"; `armed` tells them that
    // frames count from now on.
    std::atomic<int> open{0};
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::vector<Clock::time_point> got;
    std::vector<std::thread> threads;
    for (int s = 0; s < streams; ++s) {
        threads.emplace_back([&] {
            asio::io_context io;
            Tcp::socket socket(io);
            beast::error_code ec;
            socket.connect(Loopback(port), ec);
            auto req = MakeRequest(port, path, headers);
            bhttp::write(socket, req, ec);
            std::string text;
            char piece[8192];
            bool counted = false;
            const auto giveUp = Clock::now() + std::chrono::seconds(30);
            while (!ec && Clock::now() < giveUp) {
                const std::size_t n = socket.read_some(asio::buffer(piece), ec);
                text.append(piece, n);
                if (!counted && text.find(": open") != std::string::npos) {
                    counted = true;
                    // Drops what came along with the opening, so that a state frame sent on
                    // connect is not taken for the awaited one.
                    text.clear();
                    ++open;
                }
                if (armed && text.find("event: state") != std::string::npos) {
                    std::lock_guard lock(mutex);
                    got.push_back(Clock::now());
                    break;
                }
                // Before arming, frames are read and thrown away. Afterwards `text` keeps growing,
                // so a marker split over two reads is still found.
                if (!armed) {
                    text.clear();
                }
            }
        });
    }
    while (open < streams) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Gives the streams time to read and drop the frames that the server sends on opening.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Must precede the command, or a fast stream could drop the very frame that the command
    // causes.
    armed = true;
    // Taken before the command starts, so `first_after_ms` includes the time to start the shell
    // and the command.
    const auto triggered = Clock::now();
    std::string line;
    for (char **word = command; *word; ++word) {
        // Quotes each word so that the shell keeps it whole: echo and "a b" become 'echo' 'a b'.
        line += std::string(line.empty() ? "" : " ") + "'" + *word + "'";
    }
    const int status = std::system(line.c_str());
    for (std::thread &t : threads) {
        t.join();
    }
    std::sort(got.begin(), got.end());
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::printf("{\"streams\": %d, \"received\": %zu, \"first_after_ms\": %.1f, "
                "\"spread_ms\": %.2f}\n",
                streams, got.size(), got.empty() ? 0.0 : ms(got.front() - triggered),
                got.empty() ? 0.0 : ms(got.back() - got.front()));
    // Succeeds only if the command returned 0 and every stream got its frame.
    return status == 0 && static_cast<int>(got.size()) == streams ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s load PORT PATH CLIENTS SECONDS [HEADER...] | fanout PORT "
                     "PATH STREAMS -- COMMAND...\n",
                     argv[0]);
        // 2 means wrong usage, as against 1 for a run that failed.
        return 2;
    }
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string path = argv[3];
    const int count = std::atoi(argv[4]);
    if (mode == "load" && argc >= 6) {
        return Load(port, path, count, std::atof(argv[5]),
                    std::vector<std::string>(argv + 6, argv + argc));
    }
    // At least 7 arguments means that a command word follows the "--"; argv ends in a null
    // pointer, which is where Fanout stops reading words.
    if (mode == "fanout" && argc >= 7 && std::string(argv[5]) == "--") {
        std::vector<std::string> headers;
        // The words after "--" all belong to the command, so a header, at most one, comes from the
        // environment.
        if (const char *h = std::getenv("TKRAID_BENCH_HEADER")) {
            headers.emplace_back(h);
        }
        return Fanout(port, path, count, argv + 6, headers);
    }
    std::fprintf(stderr, "%s: unknown mode or missing arguments\n", argv[0]);
    return 2;
}
