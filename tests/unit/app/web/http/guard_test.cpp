/*
 * Checks how a local HTTP service decides whether to answer a request: which host names it goes
 * by, which origins it accepts and what fetch metadata it refuses. Requests are built in memory
 * and handed straight to a Guard, so no server or connection is involved. A Guard starts with its
 * built-in rules, and names or origins are allowed on it before the requests that rely on them are
 * checked. The tests mainly walk tables of inputs and expected results, with the row's text in the
 * failure message. The rest cover the helpers that normalise origins, derive host names from bound
 * addresses and recognise loopback.
 */
#include "app/web/http/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

// Headers are added one by one in the order given, so a test can repeat a name to send it twice.
// The defaults matter to the origin tests: the method is POST, which brings in the body type rule
// unless a test changes it, and the port is 8080, which a page's own origin has to match. The
// target stays unset, so the Host header alone names the host until a test fills it in.
Request WithHeaders(std::initializer_list<std::pair<const char*, const char*>> headers) {
  Request r;
  r.method = "POST";
  r.path = "/include";
  r.localPort = 8080;
  for (const auto& [name, value] : headers) r.headers.Add(name, value);
  return r;
}

// A colon marks the text as IPv6, as no dotted IPv4 address contains one. The storage starts
// zeroed, so the port stays 0. A bad address fails the test but does not stop it, because EXPECT
// works in a function that returns a value and ASSERT does not.
sockaddr_storage Address(const char* text) {
  sockaddr_storage a{};
  if (std::string_view(text).find(':') != std::string_view::npos) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    EXPECT_EQ(1, inet_pton(AF_INET6, text, &a6.sin6_addr)) << text;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    EXPECT_EQ(1, inet_pton(AF_INET, text, &a4.sin_addr)) << text;
  }
  return a;
}

TEST(GuardTest, HostCheckLetsOnlyLoopbackNamesThroughUntilToldMore) {
  const Guard loopback;
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},     {"localhost:8080", true}, {"LocalHost:1", true}, {"127.0.0.1", true},
      {"127.0.0.1:80", true},  {"[::1]", true},          {"[::1]:8080", true},  {"[0:0::1]:8080", true},
      {"", true},              {"evil.com", false},      {"evil.com:8080", false},
      {"localhost.evil.com", false}, {"127.0.0.2:80", false}, {"::1", false}, {"[::2]:80", false},
      {"localhost:80x", false}, {"127.0.0.1.nip.io", false}, {"localhost.", false},
  };
  // The lookalikes catch a comparison by prefix: "localhost.evil.com" and "127.0.0.1.nip.io" both
  // begin with an allowed name, and "localhost:80x" has a valid name but a port that is not a
  // number.
  for (const auto& [host, ok] : cases) {
    EXPECT_EQ(ok, loopback.CheckHost(WithHeaders({{"Host", host}})).IsOk()) << host;
  }
  EXPECT_TRUE(loopback.CheckHost(WithHeaders({})).IsOk()) << "no Host header (HTTP/1.0)";
  // Every Host header must pass, not just the first (the server refuses two
  // anyway; this check must not depend on that).
  EXPECT_FALSE(loopback.CheckHost(WithHeaders({{"Host", "localhost"}, {"Host", "evil.com"}})).IsOk());
  EXPECT_EQ(kErrForbiddenHost, loopback.CheckHost(WithHeaders({{"Host", "evil.com"}})).Message());

  // A service listening on other addresses answers to its names too, and
  // to nothing else.
  Guard wide;
  // An IPv6 address may be allowed with or without brackets and still matches however the client
  // spells it: "fe80::1" given here accepts the Host "[FE80:0::1]:8080" below. Allowing names adds
  // to the built-in ones, so localhost keeps working.
  for (const char* name : {"Box", "box.local", "192.168.1.5", "fe80::1", "[2001:db8::7]"}) wide.AllowHostName(name);
  const std::pair<const char*, bool> more[] = {
      {"box:8080", true},          {"BOX.LOCAL", true},          {"192.168.1.5:8080", true},
      {"[FE80:0::1]:8080", true},  {"[2001:db8::7]", true},      {"localhost:8080", true},
      {"box.evil.com", false},     {"192.168.1.6", false},       {"evil.com", false},
      {"box.local.evil.com", false}, {"[fe80::2]", false},
  };
  for (const auto& [host, ok] : more) {
    EXPECT_EQ(ok, wide.CheckHost(WithHeaders({{"Host", host}})).IsOk()) << host;
  }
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
  const Guard g;
  for (const Case& c : cases) {
    Request r = *c.host ? WithHeaders({{"Host", c.host}}) : WithHeaders({});
    r.target = c.target;
    EXPECT_EQ(c.ok, g.CheckHost(r).IsOk()) << c.target << " / " << c.host;
  }
}

// Only the service's own page, a desktop window and the origins the owner
// names are trusted; every other page is refused, other loopback ports and
// browser extensions included.
TEST(GuardTest, OriginCheck) {
  Guard g;
  g.AllowHostName("box");
  g.AllowOrigin("app://shell");
  g.AllowOrigin("http://localhost:3000");
  struct Case {
    const char* origin;
    const char* host;
    const char* method;
    const char* contentType;
    bool ok;
    bool trusted;
  };
  const char* json = "application/json";
  const Case cases[] = {
      // The page itself: exactly http:// + the Host authority, on the port the connection came to.
      {"http://localhost:8080", "localhost:8080", "GET", "", true, true},
      {"http://LOCALHOST:8080", "localhost:8080", "GET", "", true, true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "POST", json, true, true},
      {"http://[::1]:8080", "[::1]:8080", "POST", "application/json; charset=utf-8", true, true},
      {"http://box:8080", "box:8080", "GET", "", true, true},
      {"http://localhost:8080", "127.0.0.1:8080", "GET", "", false, false},  // not the Host's name
      {"http://localhost:8081", "localhost:8080", "GET", "", false, false},  // another port
      {"http://localhost:8081", "localhost:8081", "GET", "", false, false},  // a Host lying about the port
      {"http://localhost", "localhost", "GET", "", false, false},             // port 80, came in on 8080
      {"https://localhost:8080", "localhost:8080", "GET", "", false, false},
      {"http://localhost:8080/", "localhost:8080", "GET", "", false, false},
      {"http://evil.com:8080", "evil.com:8080", "GET", "", false, false},    // a name the Host check refuses
      {"http://localhost:5173", "127.0.0.1:8080", "GET", "", false, false},
      {"http://[::1]:3000", "127.0.0.1:8080", "GET", "", false, false},
      {"https://127.0.0.1", "127.0.0.1:8080", "GET", "", false, false},
      {"http://evil.com", "127.0.0.1:8080", "GET", "", false, false},
      {"http://localhost.evil.com", "127.0.0.1:8080", "GET", "", false, false},
      // Browser extensions and other schemes.
      {"chrome-extension://abcdef", "127.0.0.1:8080", "GET", "", false, false},
      {"moz-extension://1234-5678", "127.0.0.1:8080", "GET", "", false, false},
      {"foo://bar", "127.0.0.1:8080", "GET", "", false, false},
      {"app://bundle", "127.0.0.1:8080", "GET", "", false, false},
      // A desktop window, and the origins the owner named.
      {"file://", "127.0.0.1:8080", "GET", "", true, true},
      {"file://", "127.0.0.1:8080", "POST", json, true, true},
      {"app://shell", "127.0.0.1:8080", "GET", "", true, true},
      {"app://shell/", "127.0.0.1:8080", "GET", "", false, false},
      {"http://localhost:3000", "127.0.0.1:8080", "GET", "", true, true},
      // A POST with an Origin must be JSON: a page sends anything else without asking first.
      {"file://", "127.0.0.1:8080", "POST", "text/plain", false, false},
      {"http://localhost:8080", "localhost:8080", "POST", "", false, false},
      {"http://localhost:8080", "localhost:8080", "POST", "application/x-www-form-urlencoded", false, false},
      {"http://localhost:8080", "localhost:8080", "POST", "multipart/form-data; boundary=x", false, false},
      {"http://localhost:8080", "localhost:8080", "POST", "application/jsonx", false, false},
      // The opaque origin: only with a body type a page cannot send cross-site; never trusted.
      {"null", "127.0.0.1:8080", "POST", "application/json", true, false},
      {"null", "127.0.0.1:8080", "GET", "Application/JSON; charset=utf-8", true, false},
      {"null", "127.0.0.1:8080", "POST", "text/plain", false, false},
      {"null", "127.0.0.1:8080", "GET", "", false, false},
      {"", "127.0.0.1:8080", "GET", "", false, false},
      {"garbage", "127.0.0.1:8080", "GET", "", false, false},
      {"://x", "127.0.0.1:8080", "GET", "", false, false},
  };
  for (const Case& c : cases) {
    Request r = WithHeaders({{"Origin", c.origin}, {"Host", c.host}});
    r.method = c.method;
    // An empty type leaves the header out, so the POST row with "" tests a missing Content-Type.
    // The check has to compare the whole media type and ignore its parameters: "application/json;
    // charset=utf-8" passes and "application/jsonx" does not.
    if (*c.contentType) r.headers.Add("Content-Type", c.contentType);
    OriginVerdict v = g.CheckOrigin(r);
    const std::string what = std::string(c.method) + " " + c.origin + " / " + c.host + " / " + c.contentType;
    // Accepted and trusted are separate results. A "null" origin with a JSON body is let through
    // with trusted false, so a caller must not take a passing check as a sign of trust.
    EXPECT_EQ(c.ok, v.err.IsOk()) << what;
    EXPECT_EQ(c.trusted, v.trusted) << what;
    if (!c.ok) {
      EXPECT_EQ(kErrForbiddenOrigin, v.err.Message()) << what;
    }
    EXPECT_EQ(c.trusted ? std::string(c.origin) : "", v.origin) << what;
  }
  // No Origin: curl and the client; passes, untrusted, whatever the body type.
  for (const char* method : {"GET", "POST"}) {
    Request r = WithHeaders({{"Host", "127.0.0.1:8080"}, {"Content-Type", "text/plain"}});
    r.method = method;
    OriginVerdict v = g.CheckOrigin(r);
    EXPECT_TRUE(v.err.IsOk()) << method;
    EXPECT_FALSE(v.trusted) << method;
  }
  // The page's own origin is own; the others are trusted but foreign.
  EXPECT_TRUE(g.CheckOrigin(WithHeaders({{"Origin", "http://localhost:8080"}, {"Host", "localhost:8080"},
                                         {"Content-Type", json}})).own);
  // The JSON type is needed because WithHeaders makes a POST; without it the request would be
  // refused for its body type and own would say nothing about the origin.
  EXPECT_FALSE(g.CheckOrigin(WithHeaders({{"Origin", "file://"}, {"Content-Type", json}})).own);
  // Without the port the connection came in on, no page is the service's own.
  Request unknownPort = WithHeaders({{"Origin", "http://localhost:8080"}, {"Host", "localhost:8080"}});
  // GET takes the body type rule out of play, so that only the unknown port can cause the refusal.
  unknownPort.method = "GET";
  unknownPort.localPort = 0;
  EXPECT_FALSE(g.CheckOrigin(unknownPort).err.IsOk());
  // A page's own host must also be the one an absolute-form target names.
  const std::tuple<const char*, const char*, bool> absolute[] = {
      {"http://box:8080/include", "http://box:8080", true},
      {"http://evil.com/include", "http://box:8080", false},
      {"http://evil.com:8080/include", "http://evil.com:8080", false},
  };
  // The Host header is box:8080 in each row, so only the target and origin vary. The second row
  // fails because the target names evil.com although Host and origin agree. In the third the
  // target and origin agree, but on a name that was never allowed.
  for (const auto& [target, origin, ok] : absolute) {
    Request r = WithHeaders({{"Origin", origin}, {"Host", "box:8080"}, {"Content-Type", json}});
    r.target = target;
    EXPECT_EQ(ok, g.CheckOrigin(r).err.IsOk()) << target << " / " << origin;
  }
  // Every Origin header must pass, not just the first; one "null" among them leaves none trusted.
  EXPECT_EQ(kErrForbiddenOrigin,
            g.CheckOrigin(WithHeaders({{"Origin", "file://"}, {"Origin", "http://evil.com"}, {"Content-Type", json}}))
                .err.Message());
  OriginVerdict mixed = g.CheckOrigin(WithHeaders({{"Origin", "file://"}, {"Origin", "null"}, {"Content-Type", json}}));
  // The JSON type lets the "null" origin pass, so the request is accepted, and the lack of trust
  // below comes from mixing the two origins and not from a refusal.
  EXPECT_TRUE(mixed.err.IsOk());
  EXPECT_FALSE(mixed.trusted);
}

TEST(GuardTest, FetchMetadataRefusesWhatABrowserSendsForAnotherSite) {
  struct Case {
    const char* method;
    const char* path;
    const char* site;  // "" for none
    const char* mode;
    const char* dest;
    bool trusted;
    bool ok;
  };
  const Case cases[] = {
      {"GET", "/images", "", "", "", false, true},  // not a browser, or an old one
      {"GET", "/images", "same-origin", "cors", "empty", false, true},
      {"GET", "/", "none", "navigate", "document", false, true},  // typed, or a bookmark
      {"GET", "/image/1/original", "none", "navigate", "document", false, true},
      {"GET", "/image/1/thumbnail", "cross-site", "no-cors", "image", false, false},
      {"GET", "/image/1/thumbnail", "same-site", "no-cors", "image", false, false},  // another loopback port
      {"GET", "/image/1/thumbnail", "same-site", "cors", "image", true, true},       // a trusted window
      {"GET", "/folders", "cross-site", "no-cors", "script", false, false},
      {"POST", "/include", "cross-site", "no-cors", "empty", false, false},
      {"GET", "/images", "Cross-Site", "navigate", "document", false, false},
      // A link elsewhere opens the page itself, nothing more.
      {"GET", "/", "cross-site", "navigate", "document", false, true},
      {"GET", "/", "same-site", "navigate", "document", false, true},
      {"POST", "/", "cross-site", "navigate", "document", false, false},
      {"GET", "/", "cross-site", "navigate", "iframe", false, false},
      {"GET", "/", "cross-site", "no-cors", "document", false, false},
      {"GET", "/", "bogus", "navigate", "document", false, true},
  };
  // No names or origins are allowed here, as this check works from the method, the path, the
  // Sec-Fetch headers and the trust flag passed to it.
  const Guard g;
  for (const Case& c : cases) {
    Request r = WithHeaders({{"Host", "localhost:8080"}});
    r.method = c.method;
    r.path = c.path;
    // Empty fields leave their header out, as clients that do not send fetch metadata would. The
    // first row has none of the three and passes, so the check must treat missing metadata as no
    // objection.
    if (*c.site) r.headers.Add("Sec-Fetch-Site", c.site);
    if (*c.mode) r.headers.Add("Sec-Fetch-Mode", c.mode);
    if (*c.dest) r.headers.Add("Sec-Fetch-Dest", c.dest);
    // The trust flag comes from the table instead of CheckOrigin, so the two checks are tested
    // apart. It decides between otherwise similar rows: a same-site request for the thumbnail is
    // refused with false and accepted with true.
    util::Error err = g.CheckFetchMetadata(r, c.trusted);
    // The exception for opening the page from another site needs everything at once: GET, the path
    // "/", mode "navigate" and destination "document". The rows for "/" change one of these at a
    // time, so POST, an iframe or "no-cors" is enough to lose it.
    EXPECT_EQ(c.ok, err.IsOk()) << c.method << " " << c.path << " " << c.site << " " << c.mode << " " << c.dest;
    if (!c.ok) {
      EXPECT_EQ(kErrForbiddenOrigin, err.Message());
    }
  }
}

// ParseOrigin returns an empty string on success and a non-empty one on failure, and writes the
// normalised origin through its pointer. Scheme and host go to lower case, IPv6 takes its short
// form, and a port is dropped only when it is the default of its own scheme: 80 goes from http but
// stays on https.
TEST(GuardTest, ParseOriginTakesExactlySchemeHostAndPort) {
  const std::pair<const char*, const char*> good[] = {
      {"app://shell", "app://shell"},
      {"HTTP://Example.ORG:8080", "http://example.org:8080"},
      {"http://example.org:80", "http://example.org"},
      {"https://example.org:443", "https://example.org"},
      {"https://example.org:80", "https://example.org:80"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"http://[0:0::1]", "http://[::1]"},
      {"chrome-extension://abcdefghijklmnop", "chrome-extension://abcdefghijklmnop"},
      {"tauri://localhost", "tauri://localhost"},
  };
  for (const auto& [text, want] : good) {
    std::string origin;
    EXPECT_EQ("", ParseOrigin(text, &origin)) << text;
    EXPECT_EQ(want, origin) << text;
  }
  for (const char* bad : {"null", "", "*", "http://*", "http://*.example.org", "http://example.org/",
                          "http://example.org/app", "http://example.org?x", "http://example.org#x",
                          "http://user@example.org", "http://example.org:", "http://example.org:0",
                          "http://example.org:65536", "http://example.org:80x", "example.org",
                          "://example.org", "1http://example.org", "http://", "file://", "http:// example.org",
                          "http://exa mple.org", "http://[::1", "http://[zz::1]", "http://ex%61mple.org"}) {
    // The marker shows that a failed parse leaves the output alone, so a caller keeps its earlier
    // value.
    std::string origin = "untouched";
    EXPECT_NE("", ParseOrigin(bad, &origin)) << bad;
    EXPECT_EQ("untouched", origin) << bad;
  }
}

TEST(GuardTest, HostNamesFollowTheAddressesBound) {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero that ends the string survives even if
  // the name fills the rest. The test stops here on failure, as the checks below need the real
  // name.
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  const std::string name(host);
  auto has = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };

  // Loopback only: the addresses themselves, and not the machine's name.
  std::vector<std::string> loop = HostNamesFor({Address("127.0.0.2"), Address("::1")});
  EXPECT_TRUE(has(loop, "127.0.0.2"));
  EXPECT_TRUE(has(loop, "[::1]"));
  EXPECT_FALSE(has(loop, name));

  // Another address: that one, and the machine's name.
  std::vector<std::string> one = HostNamesFor({Address("192.0.2.7")});
  EXPECT_TRUE(has(one, "192.0.2.7"));
  EXPECT_TRUE(has(one, name));
  EXPECT_TRUE(has(one, name + ".local"));
  EXPECT_FALSE(has(one, "0.0.0.0"));

  // A wildcard: every address of the machine (loopback's among them).
  for (const char* wildcard : {"0.0.0.0", "::"}) {
    std::vector<std::string> all = HostNamesFor({Address(wildcard)});
    EXPECT_TRUE(has(all, "127.0.0.1")) << wildcard;
    EXPECT_TRUE(has(all, name)) << wildcard;
    EXPECT_FALSE(has(all, "0.0.0.0")) << wildcard;
    EXPECT_FALSE(has(all, "[::]")) << wildcard;
  }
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
      ASSERT_EQ(1, inet_pton(AF_INET6, text, &a6.sin6_addr)) << text;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      ASSERT_EQ(1, inet_pton(AF_INET, text, &a4.sin_addr)) << text;
    }
    EXPECT_EQ(loopback, IsLoopbackAddress(a)) << text;
  }
  // Zeroed storage has the family AF_UNSPEC, neither IPv4 nor IPv6, and must count as not
  // loopback, so that an unknown address never gets loopback treatment.
  EXPECT_FALSE(IsLoopbackAddress(sockaddr_storage{})) << "no address family";
}

}  // namespace
}  // namespace http
