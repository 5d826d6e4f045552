/*
 * Runs tables of requests and socket addresses through the checks on Host, absolute-form target,
 * Origin and loopback address. The request tests build a Request from a header list, add a target
 * or Content-Type where a row has one, and compare IsOk() of the result with the row. The address
 * test parses text into a sockaddr_storage instead. Failure messages carry the row's inputs, since
 * the loop alone would not show which row failed.
 */
#include "app/web/http/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <tuple>

#include <gtest/gtest.h>

namespace http {
namespace {

// Adds the headers one by one in the order given, so a name listed twice is added twice, as the
// repeated Host and Origin cases need. The target stays unset; tests that need one assign it
// afterwards.
Request WithHeaders(std::initializer_list<std::pair<const char*, const char*>> headers) {
  Request r;
  r.method = "POST";
  r.path = "/include";
  for (const auto& [name, value] : headers) r.headers.Add(name, value);
  return r;
}

TEST(GuardTest, HostCheckLetsOnlyLoopbackNamesThrough) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},     {"localhost:8080", true}, {"LocalHost:1", true}, {"127.0.0.1", true},
      {"127.0.0.1:80", true},  {"[::1]", true},          {"[::1]:8080", true},  {"", true},
      {"evil.com", false},     {"evil.com:8080", false}, {"localhost.evil.com", false},
      {"127.0.0.2:80", false}, {"::1", false},           {"[::2]:80", false},   {"localhost:80x", false},
      {"127.0.0.1.nip.io", false},
  };
  for (const auto& [host, ok] : cases) {
    EXPECT_EQ(ok, CheckHost(WithHeaders({{"Host", host}})).IsOk()) << host;
  }
  EXPECT_TRUE(CheckHost(WithHeaders({})).IsOk()) << "no Host header (HTTP/1.0)";
  // Every Host header must pass, not just the first (the server refuses two
  // anyway; this check must not depend on that).
  EXPECT_FALSE(CheckHost(WithHeaders({{"Host", "localhost"}, {"Host", "evil.com"}})).IsOk());
  EXPECT_EQ(kErrForbiddenHost, CheckHost(WithHeaders({{"Host", "evil.com"}})).Message());
}

TEST(GuardTest, AbsoluteFormTargetIsCheckedAsTheHost) {
  struct Case {
    const char* target;
    const char* host;  // "" for none
    bool ok;
  };
  const Case cases[] = {
      {"http://evil.com/info", "localhost", false},
      {"HTTP://evil.com/info", "localhost", false},
      {"https://evil.com:443/info", "127.0.0.1", false},
      {"http://evil.com", "localhost", false},
      {"http://evil.com?x=1", "localhost", false},
      {"http://localhost@evil.com/info", "localhost", false},
      {"http://localhost:80@evil.com/info", "localhost", false},
      {"http:///info", "localhost", false},
      {"http://evil.com/info", "", false},
      {"http://localhost:8080/info", "localhost", true},
      {"http://127.0.0.1/info?q", "127.0.0.1:9", true},
      {"http://[::1]:80", "", true},
      {"http://LOCALHOST/", "localhost", true},
      // Origin form whose path merely looks like a URL.
      {"/http://evil.com/", "localhost", true},
      // The Host header still counts.
      {"http://localhost/info", "evil.com", false},
  };
  for (const Case& c : cases) {
    // An empty string means no Host header at all, so the target alone decides those rows.
    Request r = *c.host ? WithHeaders({{"Host", c.host}}) : WithHeaders({});
    r.target = c.target;
    EXPECT_EQ(c.ok, CheckHost(r).IsOk()) << c.target << " / " << c.host;
  }
}

TEST(GuardTest, OriginCheck) {
  struct Case {
    const char* origin;
    const char* host;
    const char* contentType;
    bool ok;
  };
  const Case cases[] = {
      {"http://localhost:3000", "127.0.0.1:8080", "", true},
      {"https://127.0.0.1", "127.0.0.1:8080", "", true},
      {"http://[::1]:5173", "127.0.0.1:8080", "", true},
      {"http://LOCALHOST", "127.0.0.1:8080", "", true},
      // The same host and port as the request's Host (a page served by us).
      {"http://192.168.1.5:8080", "192.168.1.5:8080", "", true},
      {"http://example.org", "example.org", "", true},
      {"http://example.org:80", "example.org", "", true},
      {"http://example.org:81", "example.org", "", false},
      {"https://example.org", "example.org", "", false},
      {"http://evil.com", "127.0.0.1:8080", "", false},
      {"https://evil.com:8080", "127.0.0.1:8080", "application/json", false},
      {"http://localhost.evil.com", "127.0.0.1:8080", "", false},
      // Other non-opaque schemes: the application's own shell.
      {"file://", "127.0.0.1:8080", "", true},
      {"app://bundle", "127.0.0.1:8080", "", true},
      // The opaque origin: only with a body type a page cannot send cross-site.
      {"null", "127.0.0.1:8080", "application/json", true},
      {"null", "127.0.0.1:8080", "Application/JSON; charset=utf-8", true},
      {"null", "127.0.0.1:8080", "text/plain", false},
      {"null", "127.0.0.1:8080", "application/jsonx", false},
      {"null", "127.0.0.1:8080", "", false},
      {"", "127.0.0.1:8080", "", false},
      {"garbage", "127.0.0.1:8080", "", false},
      {"://x", "127.0.0.1:8080", "", false},
  };
  for (const Case& c : cases) {
    Request r = WithHeaders({{"Origin", c.origin}, {"Host", c.host}});
    if (*c.contentType) r.headers.Add("Content-Type", c.contentType);
    EXPECT_EQ(c.ok, CheckOrigin(r).IsOk()) << c.origin << " / " << c.host << " / " << c.contentType;
  }
  EXPECT_TRUE(CheckOrigin(WithHeaders({{"Host", "127.0.0.1"}})).IsOk()) << "no Origin";
  // A page's own host must also be the one an absolute-form target names.
  const std::tuple<const char*, const char*, bool> absolute[] = {
      {"http://192.168.1.5:8080/include", "http://192.168.1.5:8080", true},
      {"http://evil.com/include", "http://192.168.1.5:8080", false},
      {"http://evil.com/include", "http://evil.com", false},
  };
  for (const auto& [target, origin, ok] : absolute) {
    // Host is the same in each row, so the second row fails on its target alone, and in the third
    // the origin agrees with the target but not with Host. Agreement with one of the two is not
    // enough.
    Request r = WithHeaders({{"Origin", origin}, {"Host", "192.168.1.5:8080"}});
    r.target = target;
    EXPECT_EQ(ok, CheckOrigin(r).IsOk()) << target << " / " << origin;
  }
  // Every Origin header must pass, not just the first.
  EXPECT_EQ(kErrForbiddenOrigin,
            CheckOrigin(WithHeaders({{"Origin", "http://localhost"}, {"Origin", "http://evil.com"}})).Message());
}

TEST(GuardTest, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},         {"127.0.0.2", true},   {"127.255.255.254", true},
      {"::1", true},               {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},          {"::", false},         {"10.0.0.1", false},
      {"128.0.0.1", false},        {"126.255.255.255", false},
      {"::ffff:10.0.0.1", false},  {"::2", false},        {"fe80::1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped: not loopback
  };
  for (const auto& [text, loopback] : cases) {
    sockaddr_storage a{};
    if (std::string_view(text).find(':') != std::string_view::npos) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      // inet_pton returns 1 only for text it could parse. Without the assertion a mistyped address
      // would stay all zero, which is not loopback, and a row expecting false would pass for the
      // wrong reason.
      ASSERT_EQ(1, inet_pton(AF_INET6, text, &a6.sin6_addr)) << text;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      ASSERT_EQ(1, inet_pton(AF_INET, text, &a4.sin_addr)) << text;
    }
    EXPECT_EQ(loopback, IsLoopbackAddress(a)) << text;
  }
  EXPECT_FALSE(IsLoopbackAddress(sockaddr_storage{})) << "no address family";
}

}  // namespace
}  // namespace http
