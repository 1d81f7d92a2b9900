// The request checks of tkraid serve on their own.
#include <gtest/gtest.h>

#include "serve/guard.h"

namespace tkraid::serve {
namespace {

TEST(ServeGuard, TokensAreLongRandomAndComparedWhole) {
    const std::string a = new_token(), b = new_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(same_secret(a, a));
    for (const std::string &other :
         {b, a.substr(0, 63), a + "0", std::string(), a.substr(1) + "x"}) {
        EXPECT_FALSE(same_secret(other, a)) << other;
    }
    EXPECT_FALSE(same_secret("", ""));
}

TEST(ServeGuard, TokenComesFromBearerOrCookie) {
    EXPECT_EQ(token_from("Bearer abc", ""), "abc");
    EXPECT_EQ(token_from("", "x=1; tkraid_token=abc; y=2"), "abc");
    EXPECT_EQ(token_from("", "tkraid_token=abc"), "abc");
    EXPECT_EQ(token_from("Basic abc", "other=abc"), std::nullopt);
    EXPECT_EQ(token_from("", "xtkraid_token=abc"), std::nullopt);
}

TEST(ServeGuard, HostHeaderMustNameThisServer) {
    const auto loopback = allowed_hosts("127.0.0.1", 8470, {});
    for (const char *host : {"127.0.0.1:8470", "localhost:8470", "[::1]:8470"}) {
        EXPECT_TRUE(host_allowed(loopback, host)) << host;
    }
    for (const char *host : {"127.0.0.1", "evil.example:8470", "127.0.0.1:8471", "", "localhost"}) {
        EXPECT_FALSE(host_allowed(loopback, host)) << host;
    }
    const auto lan = allowed_hosts("192.168.1.5", 443, {"raid.lan"});
    EXPECT_TRUE(host_allowed(lan, "192.168.1.5:443"));
    EXPECT_TRUE(host_allowed(lan, "raid.lan:443"));
    EXPECT_FALSE(host_allowed(lan, "localhost:443")) << "not on loopback";
    const auto any = allowed_hosts("0.0.0.0", 80, {});
    EXPECT_FALSE(host_allowed(any, "0.0.0.0:80"));
    EXPECT_FALSE(host_allowed(any, "evil.example:80"));
}

TEST(ServeGuard, RateLimitRefillsOverTime) {
    RateLimit limit(10, 3);
    const auto t0 = RateLimit::Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limit.allow("a", t0));
    }
    EXPECT_FALSE(limit.allow("a", t0));
    EXPECT_TRUE(limit.allow("b", t0)) << "clients have buckets of their own";
    EXPECT_FALSE(limit.allow("a", t0 + std::chrono::milliseconds(50)));
    EXPECT_TRUE(limit.allow("a", t0 + std::chrono::milliseconds(150)));
    EXPECT_FALSE(limit.allow("a", t0 + std::chrono::milliseconds(150)));
}

} // namespace
} // namespace tkraid::serve
