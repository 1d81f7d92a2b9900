/*
 * Decides whether a request may go on, working from strings and a clock alone. At startup the
 * caller makes a token and, once the port is known, turns the listen address into the Host values
 * to accept. For a request, the Host header is looked up among those, and the token is cut out of
 * the Authorization header for the caller to compare. RateLimit is the one part that keeps
 * changing state, a table of buckets behind a mutex.
 */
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
        // Padding to eight digits fixes the length at 8 * 8 = 64, which the check of a token
        // file's text counts on: 0x2a becomes 0000002a.
        token += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
    }
    return token;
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

bool AnyAddress(const std::string &host) {
    return host == "0.0.0.0" || host == "::";
}

std::string Bracketed(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

std::optional<std::string> TokenFrom(std::string_view authorization) {
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization.substr(0, kBearer.size()) == kBearer) {
        return std::string(Trim(authorization.substr(kBearer.size())));
    }
    return std::nullopt;
}

HostNames AllowedHosts(const std::string &listenHost, int port,
                       const std::set<std::string> &extraNames) {
    std::set<std::string> names;
    if (IsLoopback(listenHost) || AnyAddress(listenHost)) {
        names.insert({"localhost", "127.0.0.1", "[::1]"});
    }
    if (!AnyAddress(listenHost)) {
        names.insert(Bracketed(listenHost));
    }
    HostNames allowed;
    for (const std::string &name : names) {
        allowed.withPort.insert(fmt::format("{}:{}", name, port));
    }
    for (const std::string &name : extraNames) {
        allowed.anyPort.insert(Bracketed(name));
    }
    return allowed;
}

bool HostAllowed(const HostNames &allowed, std::string_view host) {
    if (allowed.withPort.count(std::string(host)) != 0) {
        return true;
    }
    // NAME or NAME:PORT for the names of --allow-host.
    const std::size_t colon = host.rfind(':');
    // A last colon with a ] after it lies inside an IPv6 address: [::1] has no port, while
    // [::1]:80 splits into [::1] and 80.
    const bool hasPort =
        colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos;
    const std::string_view name = hasPort ? host.substr(0, colon) : host;
    const std::string_view port = hasPort ? host.substr(colon + 1) : std::string_view();
    if (hasPort && (port.empty() || port.size() > 5 ||
                    port.find_first_not_of("0123456789") != std::string_view::npos)) {
        return false;
    }
    return allowed.anyPort.count(std::string(name)) != 0;
}

std::string ShownHost(const std::string &listenHost) {
    if (listenHost == "0.0.0.0") {
        return "127.0.0.1";
    }
    if (listenHost == "::") {
        return "[::1]";
    }
    return Bracketed(listenHost);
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
        // With perSecond 1000 and burst 2000, an empty bucket holds 500 tokens after half a second
        // and is full after two. A refused call moves `last` too, and what it earned stays in
        // `tokens`.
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
