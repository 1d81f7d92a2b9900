// The servers under attack, all on loopback, each case bounded in time and
// in count: what a client without the token can do to memory and to the
// token holder's requests, and the bounds that hold after the token.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "serve_process.h"

namespace tkraid::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The token holder's request is answered, and soon.
void ExpectServedPromptly(int port, const Headers &headers, const std::string &path,
                          const std::string &what) {
    HttpClient client(port);
    client.SetDefaultHeaders(headers);
    client.SetTimeout(3s);
    const auto start = Clock::now();
    const auto reply = client.Get(path);
    const auto took = Clock::now() - start;
    EXPECT_EQ(StatusOf(reply), 200) << what;
    EXPECT_LT(took, 1500ms) << what;
}

std::string HeaderFlood(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += "X-Flood-" + std::to_string(i) + ": " + std::string(24, 'f') + "\r\n";
    }
    return text;
}

// Sends the request head and then `flood` in pieces while the server reads;
// whether the server closed the connection within `limit`.
bool FloodUntilClosed(RawConnection &c, const std::string &head, const std::string &flood,
                      std::chrono::milliseconds limit) {
    c.Write(head);
    const auto until = Clock::now() + limit;
    for (std::size_t at = 0; at < flood.size() && Clock::now() < until; at += 64 * 1024) {
        if (!c.Write(std::string_view(flood).substr(at, 64 * 1024))) {
            return true;
        }
    }
    return c.ClosedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - Clock::now(), Clock::duration(100ms))));
}

// What the server gives a raw request: its status line, "" when none.
std::string StatusLine(RawConnection &c, std::chrono::milliseconds wait) {
    std::string answer;
    const auto until = Clock::now() + wait;
    while (answer.find("\r\n") == std::string::npos && Clock::now() < until) {
        answer += c.Read(20ms, 256);
    }
    return answer.substr(0, answer.find("\r\n"));
}

struct Target {
    std::string name;
    int port;
    int pid;
    Headers trusted;  // what the token holder sends
    std::string path; // a cheap request of the token holder
};

class Attack : public ToolsTest {
protected:
    // Runs `body` against tkraid serve and against tkraid monitor --listen.
    void ForBothServers(const std::function<void(Target &)> &body) {
        LabMachine machine(2, "4M");
        {
            Server serve(machine);
            ASSERT_TRUE(serve.Ok());
            Target t{"serve",
                     serve.Port(),
                     serve.Pid(),
                     {{"Authorization", "Bearer " + serve.Token()}},
                     "/api/v1/controllers"};
            body(t);
        }
        LabMachine other(2, "4M");
        Monitor monitor(other);
        ASSERT_TRUE(monitor.Ok());
        Target t{"monitor", monitor.Port(), monitor.Pid(), {}, "/metrics"};
        body(t);
    }
};

std::string Head(const Target &t, const std::string &method, const std::string &path) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port) + "\r\n";
}

TEST_F(Attack, HeaderFloodIsCutShortAndMemoryStaysFlat) {
    ForBothServers([](Target &t) {
        ExpectServedPromptly(t.port, t.trusted, t.path, t.name + ": before");
        const long before = ResidentKiB(t.pid);
        const std::string flood = HeaderFlood(150000); // 6.5 MB of header lines
        for (int round = 0; round < 2; ++round) {
            std::vector<RawConnection> attackers;
            for (int i = 0; i < 3; ++i) {
                attackers.emplace_back(t.port);
            }
            for (RawConnection &c : attackers) {
                EXPECT_TRUE(FloodUntilClosed(c, Head(t, "GET", t.path), flood, 5s))
                    << t.name << ": the server keeps reading header lines";
            }
        }
        const long after = ResidentKiB(t.pid);
        EXPECT_LT(after - before, 16 * 1024) << t.name << ": " << before << " KiB -> " << after;
        ExpectServedPromptly(t.port, t.trusted, t.path, t.name + ": after");
    });
}

TEST_F(Attack, SlowClientsAreDroppedAndBlockNobody) {
    ForBothServers([](Target &t) {
        std::vector<RawConnection> slow;
        for (int i = 0; i < 64; ++i) {
            slow.emplace_back(t.port);
            slow.back().Write("G");
        }
        // One byte each every 200 ms, for longer than the server waits for a request.
        const std::string head = Head(t, "GET", t.path).substr(1);
        const auto start = Clock::now();
        std::size_t at = 0;
        int served = 0;
        while (Clock::now() - start < 7s) {
            for (RawConnection &c : slow) {
                c.Write(head.substr(at % head.size(), 1));
            }
            ++at;
            if (at % 5 == 0 && served < 6) {
                ExpectServedPromptly(t.port, t.trusted, t.path,
                                     t.name + ": during the slow clients");
                ++served;
            }
            std::this_thread::sleep_for(200ms);
        }
        int dropped = 0;
        for (RawConnection &c : slow) {
            dropped += c.ClosedWithin(100ms) ? 1 : 0;
        }
        EXPECT_EQ(dropped, 64) << t.name << ": slow clients are dropped";
    });
}

TEST_F(Attack, IdleConnectionsCannotFillTheServer) {
    ForBothServers([](Target &t) {
        std::vector<RawConnection> idle;
        for (int i = 0; i < (t.name == "serve" ? 600 : 150); ++i) {
            idle.emplace_back(t.port);
        }
        ExpectServedPromptly(t.port, t.trusted, t.path,
                             t.name + ": with the idle connections open");
        ExpectServedPromptly(t.port, t.trusted, t.path, t.name + ": again");
    });
}

TEST_F(Attack, BodiesAreBoundedAlsoInChunksAndNoBodyIsNoWait) {
    LabMachine machine(2, "4M");
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    const std::string auth = "Authorization: Bearer " + server.Token() + "\r\nX-TKRaid-CSRF: 1\r\n";
    const std::string head =
        "POST /api/v1/arrays HTTP/1.1\r\nHost: " + server.Host() + "\r\n" + auth;
    {
        const long before = ResidentKiB(server.Pid());
        RawConnection c(server.Port());
        c.Write(head + "Transfer-Encoding: chunked\r\n\r\n");
        const std::string chunk = "10000\r\n" + std::string(0x10000, '[') + "\r\n";
        std::size_t sent = 0;
        while (sent < 64u << 20 && c.Write(chunk)) {
            sent += chunk.size();
        }
        EXPECT_LT(sent, 16u << 20) << "the server reads the chunks on";
        EXPECT_LT(ResidentKiB(server.Pid()) - before, 8 * 1024);
    }
    {
        RawConnection c(server.Port());
        const auto start = Clock::now();
        c.Write(head + "\r\n"); // no Content-Length: no body
        EXPECT_EQ(StatusLine(c, 3s), "HTTP/1.1 400 Bad Request");
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

TEST_F(Attack, MetricsAnswersOtherMethodsAtOnce) {
    LabMachine machine(2, "4M");
    Monitor monitor(machine);
    ASSERT_TRUE(monitor.Ok());
    for (const char *method : {"POST", "OPTIONS", "DELETE"}) {
        RawConnection c(monitor.Port());
        const auto start = Clock::now();
        c.Write(std::string(method) + " /metrics HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(monitor.Port()) + "\r\n\r\n");
        EXPECT_EQ(StatusLine(c, 3s), "HTTP/1.1 405 Method Not Allowed") << method;
        EXPECT_LT(Clock::now() - start, 1s) << method;
    }
}

TEST_F(Attack, RatesAreThoseOfTheTokenNotOfTheAddress) {
    LabMachine machine(2, "4M");
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    // A flood without the token does not use up the token holder's rate.
    HttpClient stranger(server.Port());
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
        refused += StatusOf(stranger.Get("/api/v1/controllers")) == 401 ? 1 : 0;
    }
    EXPECT_EQ(refused, 400);
    HttpClient owner = server.Client();
    owner.KeepAlive(true);
    int served = 0;
    for (int i = 0; i < 50; ++i) {
        served += StatusOf(owner.Get("/api/v1/controllers")) == 200 ? 1 : 0;
    }
    EXPECT_EQ(served, 50) << "the token holder is not held back by others' requests";
    // Many source addresses do not multiply the rate of requests that run a child.
    const int held = AskUntilHeld(server, "/api/v1/spares", [](HttpClient &from, int n) {
        from.SetSource("127.0.0." + std::to_string(2 + n % 200));
    });
    EXPECT_GT(held, 0) << "queries from 200 addresses all ran";
}

TEST_F(Attack, LiveStreamsHoldNoWorker) {
    LabMachine machine(2, "4M");
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    const std::string request = "GET /api/v1/events/stream HTTP/1.1\r\nHost: " + server.Host() +
                                "\r\nAuthorization: Bearer " + server.Token() + "\r\n\r\n";
    std::vector<RawConnection> streams;
    for (int i = 0; i < 40; ++i) {
        streams.emplace_back(server.Port());
        streams.back().Write(request);
    }
    int open = 0;
    for (RawConnection &s : streams) {
        open += StatusLine(s, 3s) == "HTTP/1.1 200 OK" ? 1 : 0;
    }
    EXPECT_EQ(open, 40);
    ExpectServedPromptly(server.Port(), {{"Authorization", "Bearer " + server.Token()}},
                         "/api/v1/controllers", "with 40 streams open");
}

TEST_F(Attack, TlsOffersNoCbcSuites) {
    const TlsServer https;
    if (!https.Why().empty()) {
        GTEST_SKIP() << https.Why();
    }
    const Server &server = https.Get();
    ASSERT_TRUE(server.Ok());
    for (const char *suite : {"AES128-SHA", "ECDHE-RSA-AES128-SHA", "AES256-SHA256"}) {
        HttpClient old = server.Client(true, true, true);
        old.OfferOnly(suite);
        old.SetTimeout(3s);
        EXPECT_FALSE(old.Get("/api/v1/controllers")) << suite;
    }
    HttpClient good = server.Client(true, true, true);
    good.OfferOnly("ECDHE-RSA-AES128-GCM-SHA256");
    EXPECT_EQ(StatusOf(good.Get("/api/v1/controllers")), 200);
}

} // namespace
} // namespace tkraid::testing
