// tkraid serve and tkraid monitor --listen as the server tests start them:
// on a machine of their own, on a free loopback port, ended on every path.
#pragma once

#include <csignal>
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

// Waits for the program's output to match `url`; the match, or none.
inline std::smatch WaitForUrl(const Background &process, const std::regex &url) {
    std::smatch m;
    for (int i = 0; i < 200; ++i) {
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
        const std::string home = machine.Dir() + "/..";
        std::vector<std::string> args{
            "--machine",     machine.Dir(), "--config", home + "/tkraid.toml", "--state-dir",
            home + "/state", "serve",       "--listen", "127.0.0.1:0",         "--token-file",
            tokenFile_,      "--interval",  "0.2"};
        args.insert(args.end(), more.begin(), more.end());
        process_ = StartProcess(TkraidBinary(), args, machine.Dir() + "/../serve.out");
        const std::smatch m =
            WaitForUrl(process_, std::regex(R"(https?://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))"));
        if (!m.empty()) {
            port_ = std::stoi(m[1]);
            token_ = m[2];
        }
    }
    ~Server() {
        if (process_.pid > 0) {
            kill(process_.pid, SIGTERM);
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

// tkraid monitor serving /metrics on a free loopback port.
class Monitor {
public:
    explicit Monitor(const LabMachine &machine) {
        const std::string home = machine.Dir() + "/..";
        process_ = StartProcess(TkraidBinary(),
                                {"--machine", machine.Dir(), "--config", home + "/tkraid.toml",
                                 "--state-dir", home + "/state", "monitor", "--no-syslog",
                                 "--interval", "0.5", "--listen", "127.0.0.1:0"},
                                home + "/monitor.out");
        const std::smatch m =
            WaitForUrl(process_, std::regex(R"(http://127\.0\.0\.1:(\d+)/metrics)"));
        port_ = m.empty() ? 0 : std::stoi(m[1]);
    }
    ~Monitor() {
        if (process_.pid > 0) {
            kill(process_.pid, SIGTERM);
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
