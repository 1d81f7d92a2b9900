// The checks every request to `tkraid serve` passes before it reaches a
// handler: the secret token, the Host header, the CSRF header of requests
// that change something, and a rate limit per client. Pure functions and
// small state, so that they can be tested without a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "same_secret.h"

namespace tkraid::serve {

// The header a page of ours sends with every request that changes
// something. Another site's page cannot send it without a CORS preflight,
// which this server never grants.
inline constexpr const char *kCsrfHeader = "X-TKRaid-CSRF";

// 32 random bytes as 64 hex digits; throws when no random source works.
std::string NewToken();

// The token a request carries: `Authorization: Bearer T`. There is no
// cookie: a browser would send it to every server on the same host name,
// whatever its port.
std::optional<std::string> TokenFrom(std::string_view authorization);

// The Host header values a browser sends for this server: the address it
// listens on and, on loopback or on every address, the names of loopback,
// each with the port; and the names given with --allow-host with any port
// (a proxy in front may use another).
struct HostNames {
    std::set<std::string> withPort;
    std::set<std::string> anyPort;
};
HostNames AllowedHosts(const std::string &listenHost, int port,
                       const std::set<std::string> &extraNames);
bool HostAllowed(const HostNames &allowed, std::string_view host);

// The host part of the URL to print: loopback for an address that means all
// of them, IPv6 addresses in brackets.
std::string ShownHost(const std::string &listenHost);

// A token bucket per client address: `burst` requests at once, refilled at
// `perSecond`. Forgets idle clients so that the table stays small.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    RateLimit(double perSecond, double burst) : perSecond_(perSecond), burst_(burst) {}
    bool Allow(const std::string &client, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double tokens;
        Clock::time_point last;
    };
    double perSecond_;
    double burst_;
    std::map<std::string, Bucket> buckets_;
    std::mutex mutex_;
};

} // namespace tkraid::serve
