// tkraid serve and tkraid monitor --listen as the server tests start them:
// on a machine of their own, on a free loopback port, ended on every path.
#pragma once

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "support/lab_machine.h"

namespace tkraid::testing {

using Json = nlohmann::json;

inline int StatusOf(const std::optional<Reply> &res) {
    return res ? res->status : -1;
}

// The server tests run against the Linux tkraid, or against tkraid.exe under
// Wine when TKRAID_SERVE_WINE names it: that one serves the emulated machine
// of its Wine prefix (behind the Wine test driver), not the test's own, so a
// test that needs a machine of its own skips there.
inline std::string WineTool() {
    const char *tool = std::getenv("TKRAID_SERVE_WINE");
    return tool != nullptr ? tool : "";
}
inline bool UnderWine() {
    return !WineTool().empty();
}
inline constexpr const char *kOwnMachine =
    "needs a machine of its own; under Wine the prefix's machine is served";

// A path as the server program takes it: under Wine, on drive Z:.
inline std::string ServerPath(const std::string &path) {
    if (!UnderWine()) {
        return path;
    }
    std::string dos = "Z:" + path;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    return dos;
}

// Starts a server program with `args` (after the machine's options), its
// output in `out`: tkraid on the test's machine, or wine tkraid.exe.
inline Background StartServer(const LabMachine &machine, const std::vector<std::string> &args,
                              const std::string &out) {
    const std::string home = machine.Dir() + "/..";
    std::vector<std::string> all{"--config", ServerPath(home + "/tkraid.toml"), "--state-dir",
                                 ServerPath(home + "/state")};
    if (!UnderWine()) {
        all.insert(all.begin(), {"--machine", machine.Dir()});
        all.insert(all.end(), args.begin(), args.end());
        return StartProcess(TkraidBinary(), all, out);
    }
    all.insert(all.begin(), WineTool());
    all.insert(all.end(), args.begin(), args.end());
    const char *wine = std::getenv("WINE");
    ProcessOptions options;
    options.env = {{"TKRAID_CONFIG", ServerPath(home + "/tkraid.toml")},
                   {"TKRAID_STATE_DIR", ServerPath(home + "/state")},
                   {"TKRAID_LOCK_DIR", ServerPath(home + "/locks")}};
    return StartProcess(wine != nullptr && *wine ? wine : "/usr/bin/wine", all, out, options);
}

// Waits (at most a minute: a sanitized server on a busy machine starts
// slowly) for the program's output to match `url`; the match, or none.
inline std::smatch WaitForUrl(const Background &process, const std::regex &url) {
    std::smatch m;
    for (int i = 0; i < 1200; ++i) {
        static thread_local std::string out;
        out = ReadFile(process.outPath);
        if (std::regex_search(out, m, url)) {
            return m;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// tkraid serve on a machine of its own, on a free loopback port.
class Server {
public:
    explicit Server(const LabMachine &machine, const std::vector<std::string> &more = {}) {
        tokenFile_ = machine.Dir() + "/../serve.token";
        // The spares and the event log stay inside the test's own folder.
        std::vector<std::string> args{
            "serve",      "--listen", "127.0.0.1:0", "--token-file", ServerPath(tokenFile_),
            "--interval", "0.2"};
        args.insert(args.end(), more.begin(), more.end());
        process_ = StartServer(machine, args, machine.Dir() + "/../serve.out");
        const std::smatch m =
            WaitForUrl(process_, std::regex(R"(https?://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))"));
        if (!m.empty()) {
            port_ = std::stoi(m[1]);
            token_ = m[2];
        }
    }
    ~Server() {
        if (process_.pid > 0) {
            // Under Wine a console program's Ctrl+C is its stop request.
            kill(process_.pid, UnderWine() ? SIGINT : SIGTERM);
            WaitProcess(process_);
        }
    }
    bool Ok() const { return port_ != 0; }
    int Port() const { return port_; }
    const std::string &Token() const { return token_; }
    const std::string &TokenFile() const { return tokenFile_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    int Pid() const { return process_.pid; }

    // A client that sends the token and the CSRF header, as the console does.
    HttpClient Client(bool withToken = true, bool withCsrf = true, bool tls = false) const {
        HttpClient c(port_, tls);
        Headers headers;
        if (withToken) {
            headers.emplace_back("Authorization", "Bearer " + token_);
        }
        if (withCsrf) {
            headers.emplace_back("X-TKRaid-CSRF", "1");
        }
        c.SetDefaultHeaders(headers);
        return c;
    }
    Json Get(const std::string &path, int expectStatus = 200) const {
        auto res = Client().Get(path);
        EXPECT_TRUE(res) << path;
        if (!res) {
            return {};
        }
        EXPECT_EQ(res->status, expectStatus) << path << ": " << res->body;
        return Json::parse(res->body, nullptr, false);
    }

private:
    Background process_;
    std::string tokenFile_;
    std::string token_;
    int port_ = 0;
};

// tkraid serve over HTTPS with a self-signed certificate made by openssl, on
// a machine of 2 disks of its own; `Why()` says why there is none (none in
// the Windows build, or openssl made no certificate).
class TlsServer {
public:
    TlsServer() {
        if (UnderWine()) {
            why_ = "the Windows build serves plain HTTP on loopback only";
            return;
        }
        const std::string cert = machine_.Scratch("cert.pem"), key = machine_.Scratch("key.pem");
        const ProcessResult made = RunProcess(
            "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                 "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"});
        if (made.exitCode != 0) {
            why_ = "openssl could not make a certificate: " + made.err;
            return;
        }
        server_.emplace(machine_, std::vector<std::string>{"--tls-cert", cert, "--tls-key", key});
    }
    const std::string &Why() const { return why_; }
    const Server &Get() const { return *server_; }

private:
    LabMachine machine_{2, "4M"};
    std::string why_;
    std::optional<Server> server_;
};

// Eight clients at once (as many children as may run together) ask `path`
// on until one of them is held back (429), each at most 60 times; how many
// were held. `prepare` sets up the client of the n-th request.
inline int AskUntilHeld(const Server &server, const std::string &path,
                        const std::function<void(HttpClient &, int)> &prepare = {}) {
    std::atomic<int> held{0};
    std::atomic<int> asked{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 60 && held == 0; ++i) {
                HttpClient client = server.Client();
                if (prepare) {
                    prepare(client, asked++);
                }
                held += StatusOf(client.Get(path)) == 429 ? 1 : 0;
            }
        });
    }
    for (std::thread &t : clients) {
        t.join();
    }
    return held;
}

// tkraid monitor serving /metrics on a free loopback port.
class Monitor {
public:
    explicit Monitor(const LabMachine &machine) {
        process_ = StartServer(
            machine, {"monitor", "--no-syslog", "--interval", "0.5", "--listen", "127.0.0.1:0"},
            machine.Dir() + "/../monitor.out");
        const std::smatch m =
            WaitForUrl(process_, std::regex(R"(http://127\.0\.0\.1:(\d+)/metrics)"));
        port_ = m.empty() ? 0 : std::stoi(m[1]);
    }
    ~Monitor() {
        if (process_.pid > 0) {
            kill(process_.pid, UnderWine() ? SIGINT : SIGTERM);
            WaitProcess(process_);
        }
    }
    bool Ok() const { return port_ != 0; }
    int Port() const { return port_; }
    int Pid() const { return process_.pid; }

private:
    Background process_;
    int port_ = 0;
};

} // namespace tkraid::testing
