#include "guard.h"

#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "metrics_server.h"

namespace tkraid::serve {

std::string NewToken() {
    std::random_device source; // the kernel's random source on Linux
    std::string token;
    for (int i = 0; i < 8; ++i) {
        token += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
    }
    return token;
}

bool SameSecret(std::string_view given, std::string_view secret) {
    return SameSecretReading(given, secret,
                             [](std::string_view text, std::size_t i) { return text[i]; });
}

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<std::string> CookieValue(std::string_view cookies, std::string_view name) {
    while (!cookies.empty()) {
        const std::size_t end = cookies.find(';');
        const std::string_view pair = Trim(cookies.substr(0, end));
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            return std::string(pair.substr(eq + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        cookies.remove_prefix(end + 1);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> TokenFrom(std::string_view authorization, std::string_view cookie) {
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization.substr(0, kBearer.size()) == kBearer) {
        return std::string(Trim(authorization.substr(kBearer.size())));
    }
    return CookieValue(cookie, kTokenCookie);
}

std::set<std::string> AllowedHosts(const std::string &listenHost, int port,
                                   const std::set<std::string> &extraNames) {
    std::set<std::string> names = extraNames;
    if (IsLoopback(listenHost)) {
        names.insert({"localhost", "127.0.0.1", "[::1]"});
    }
    if (listenHost != "0.0.0.0" && listenHost != "::") {
        names.insert(listenHost.find(':') != std::string::npos ? "[" + listenHost + "]"
                                                               : listenHost);
    }
    std::set<std::string> hosts;
    for (const std::string &name : names) {
        hosts.insert(fmt::format("{}:{}", name, port));
    }
    return hosts;
}

bool HostAllowed(const std::set<std::string> &allowed, std::string_view host) {
    return allowed.count(std::string(host)) != 0;
}

bool RateLimit::Allow(const std::string &client, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buckets_.size() > 4096) { // forget clients that have been quiet for a minute
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            it = now - it->second.last > std::chrono::minutes(1) ? buckets_.erase(it)
                                                                 : std::next(it);
        }
    }
    auto [it, fresh] = buckets_.try_emplace(client, Bucket{burst_, now});
    Bucket &b = it->second;
    if (!fresh) {
        const double seconds = std::chrono::duration<double>(now - b.last).count();
        b.tokens = std::min(burst_, b.tokens + seconds * perSecond_);
        b.last = now;
    }
    if (b.tokens < 1) {
        return false;
    }
    b.tokens -= 1;
    return true;
}

} // namespace tkraid::serve
