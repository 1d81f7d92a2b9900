// The request checks of tkraid serve on their own.
#include <gtest/gtest.h>

#include "guard.h"

namespace tkraid::testing {

// The names of what is tested, used unqualified as in its own code.
using namespace tkraid::serve;

namespace {

// Calls the token, cookie, host and rate-limit checks directly with literal inputs, so no server
// has to run. The tests share no state and can run in any order. The one object that keeps state
// between calls is the rate limit, and it is handed its time as an argument, so a refill is tested
// without sleeping.
TEST(ServeGuard, TokensAreLongRandomAndComparedWhole) {
    const std::string a = NewToken(), b = NewToken();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(SameSecret(a, a));
    // Near misses of the right secret: too short, too long, empty, and one of equal length, which
    // cannot match because x is no hex digit.
    for (const std::string &other :
         {b, a.substr(0, 63), a + "0", std::string(), a.substr(1) + "x"}) {
        EXPECT_FALSE(SameSecret(other, a)) << other;
    }
    // Equal but empty secrets still do not match, so a missing token never passes.
    EXPECT_FALSE(SameSecret("", ""));
}

// The compare reads every byte of both texts whether the first, the last or
// no byte differs, so the time a refusal takes says nothing of the guess.
TEST(ServeGuard, TokenCompareReadsEveryByteWhereverTheyDiffer) {
    const std::string secret = NewToken();
    std::string firstWrong = secret, lastWrong = secret;
    firstWrong.front() ^= 1;
    lastWrong.back() ^= 1;
    for (const std::string &given : {secret, firstWrong, lastWrong, std::string(64, 'x')}) {
        std::size_t reads = 0;
        const bool same = SameSecretReading(given, secret, [&](std::string_view t, std::size_t i) {
            ++reads;
            return t[i];
        });
        EXPECT_EQ(same, given == secret);
        EXPECT_EQ(reads, 2 * secret.size()) << given;
    }
}

TEST(ServeGuard, TokenComesFromTheBearerHeaderOnly) {
    EXPECT_EQ(TokenFrom("Bearer abc"), "abc");
    EXPECT_EQ(TokenFrom("Bearer  abc "), "abc");
    EXPECT_EQ(TokenFrom("Basic abc"), std::nullopt);
    EXPECT_EQ(TokenFrom(""), std::nullopt);
}

TEST(ServeGuard, HostHeaderMustNameThisServer) {
    const auto loopback = AllowedHosts("127.0.0.1", 8470, {});
    for (const char *host : {"127.0.0.1:8470", "localhost:8470", "[::1]:8470"}) {
        EXPECT_TRUE(HostAllowed(loopback, host)) << host;
    }
    for (const char *host : {"127.0.0.1", "evil.example:8470", "127.0.0.1:8471", "", "localhost"}) {
        EXPECT_FALSE(HostAllowed(loopback, host)) << host;
    }
    const auto lan = AllowedHosts("192.168.1.5", 443, {"raid.lan"});
    EXPECT_TRUE(HostAllowed(lan, "192.168.1.5:443"));
    EXPECT_TRUE(HostAllowed(lan, "raid.lan:443"));
    EXPECT_FALSE(HostAllowed(lan, "localhost:443")) << "not on loopback";
    EXPECT_TRUE(HostAllowed(lan, "raid.lan")) << "a proxy's name with any port or none";
    EXPECT_TRUE(HostAllowed(lan, "raid.lan:8443"));
    EXPECT_FALSE(HostAllowed(lan, "raid.lan:x"));
    EXPECT_FALSE(HostAllowed(lan, "raid.lan.evil.example:443"));
    // Every address: the printed loopback URL answers, the wildcard itself is no name.
    const auto any = AllowedHosts("0.0.0.0", 80, {});
    EXPECT_EQ(ShownHost("0.0.0.0"), "127.0.0.1");
    EXPECT_TRUE(HostAllowed(any, "127.0.0.1:80"));
    EXPECT_FALSE(HostAllowed(any, "0.0.0.0:80"));
    EXPECT_FALSE(HostAllowed(any, "evil.example:80"));
    EXPECT_EQ(ShownHost("::1"), "[::1]");
}

TEST(ServeGuard, RateLimitRefillsOverTime) {
    // Ten a second with a burst of three: after 50 ms half a request has come back, too little;
    // after 150 ms one and a half, enough for one.
    RateLimit limit(10, 3);
    const auto t0 = RateLimit::Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limit.Allow("a", t0));
    }
    EXPECT_FALSE(limit.Allow("a", t0));
    EXPECT_TRUE(limit.Allow("b", t0)) << "clients have buckets of their own";
    EXPECT_FALSE(limit.Allow("a", t0 + std::chrono::milliseconds(50)));
    EXPECT_TRUE(limit.Allow("a", t0 + std::chrono::milliseconds(150)));
    EXPECT_FALSE(limit.Allow("a", t0 + std::chrono::milliseconds(150)));
}

} // namespace
} // namespace tkraid::testing
