/*
 * Runs requests through an Engine without a socket and checks the reply and the log text they
 * leave. EngineTest registers Recovery, then RequestLog, then a set of small handlers; most tests
 * call Exchange, which returns the parsed reply, while those that need the raw bytes, a connection
 * or a marked request fill a Context by hand and call Serve with a FakeWriter. The captured log
 * collects the lines of all requests in a test, so several loops clear it before each request.
 */
#include "app/web/http/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/util/panic.h"
#include "app/web/http/guard.h"
#include "app/web/http/recovery.h"
#include "app/web/http/request_log.h"
#include "app/web/http/settings.h"
#include "exchange.h"

namespace http {
namespace {

using testing::Exchange;

// Fields hands out a pointer to Paths, so the list must stay alive and in place while the body is
// bound.
struct PathList {
  std::vector<std::string> Paths;
  std::array<BindField, 1> Fields() { return {{{"paths", &Paths}}}; }
};

// The server's chain (recovery, request log) around a few test handlers.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureLog();
    // Recovery goes outside RequestLog: a panic passes through RequestLog on its way out, which is
    // why it leaves no [HTTP] line, and is then turned into a 500.
    engine_.Use(Recovery);
    engine_.Use(RequestLog);
    engine_.GET("/info", "info", [](Context& c) { c.JSON(200, Json::Object{{"ack", true}}); });
    engine_.POST("/include", "include", [](Context& c) {
      PathList list;
      // A body that does not decode ends the handler here, and Recovery answers; a missing or null
      // "paths" is no error and leaves the list empty.
      util::PanicIf(c.BindJSON(list));
      Json::Array files;
      for (const std::string& p : list.Paths) files.emplace_back(p);
      c.JSON(200, Json::Object{{"files", files}});
    });
    engine_.GET("/dir/", "dir", [](Context& c) { c.Status(204); });
    engine_.GET("/image/:id/:type", "image", [](Context& c) {
      if (c.Param("type") != "original") return c.AbortWithError(404, util::Error("unknown image type"));
      c.JSON(200, Json::Object{{"id", c.Param("id")}, {"none", c.Param("none")}});
    });
    // CONNECT is left out of the slash redirects: /tunnel/ is a plain 404 although /tunnel exists.
    engine_.Handle("CONNECT", "/tunnel", "tunnel", [](Context& c) { c.Status(200); });
    engine_.GET("/status", "status", [](Context& c) {
      c.Status(201);
      c.Status(202);  // not written yet: replaces 201
      c.Write("x");
      c.Status(500);  // after the first body byte: ignored
      c.Write("y");
    });
    engine_.GET("/panic", "panic", [](Context& c) {
      c.Status(400);
      util::PanicIf(util::Error("boom"));
    });
    engine_.GET("/big", "big", [](Context& c) { c.Write(std::string(300 * 1024, 'b')); });
    engine_.GET("/ws", "ws", [](Context& c) { c.Status(200); }, {.checksOriginItself = true});
  }

  testing::ReleaseMode release_;
  Engine engine_;
  std::shared_ptr<std::string> log_;
};

// A GET is sent on with 301; a POST gets 307, which by the HTTP standard keeps the method and
// body. The slash is removed or added, whichever matches a route of the same method. The query
// goes into Location as sent, but is escaped in the HTML body.
TEST_F(EngineTest, RedirectsOnTrailingSlash) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/info/", 301, "/info", "<a href=\"/info\">Moved Permanently</a>.\n\n"},
      {"GET", "/info/?a=1&b=<", 301, "/info?a=1&b=<", "<a href=\"/info?a=1&amp;b=&lt;\">Moved Permanently</a>.\n\n"},
      {"POST", "/include/", 307, "/include", ""},
      {"GET", "/dir", 301, "/dir/", "<a href=\"/dir/\">Moved Permanently</a>.\n\n"},
      {"GET", "/image/1/original/", 301, "/image/1/original", "<a href=\"/image/1/original\">Moved Permanently</a>.\n\n"},
      {"GET", "/im%20age/", 404, "", "404 page not found"},
      {"CONNECT", "/tunnel/", 404, "", "404 page not found"},
  };
  for (const Case& c : cases) {
    testing::Reply r = Exchange(engine_, c.method, c.target);
    EXPECT_EQ(c.status, r.status) << c.target;
    EXPECT_EQ(c.location, r.headers.Get("Location")) << c.target;
    EXPECT_EQ(c.body, r.body) << c.target;
  }
  // Redirects run no layers: only the two 404s were logged.
  EXPECT_EQ(2u, std::count(log_->begin(), log_->end(), '\n')) << *log_;
}

// A known path with a wrong method is answered like an unknown path: 404, with no hint that
// another method would do. DELETE /info/ is not redirected either, as /info has no DELETE route.
TEST_F(EngineTest, UnknownPathsAndMethodsGetTheSame404) {
  for (auto [method, target] : {std::pair{"GET", "/nope"}, {"GET", "/include"}, {"POST", "/info"}, {"PUT", "/"},
                                {"GET", "/"}, {"DELETE", "/info/"}}) {
    testing::Reply r = Exchange(engine_, method, target);
    EXPECT_EQ(404, r.status) << method << " " << target;
    EXPECT_EQ("text/plain", r.headers.Get("Content-Type")) << target;
    EXPECT_EQ("18", r.headers.Get("Content-Length")) << target;
    EXPECT_EQ("404 page not found", r.body) << target;
  }
  EXPECT_NE(std::string::npos, log_->find(" 404 \x1b[0m|")) << *log_;
}

// 201 gives way to 202, the first byte "x" settles it, and the later 500 changes nothing while "y"
// is still sent. A 204 has no body, so it must carry no Content-Length, not even 0.
TEST_F(EngineTest, StatusIsRecordedUntilTheFirstBodyByte) {
  testing::Reply r = Exchange(engine_, "GET", "/status");
  EXPECT_EQ(202, r.status);
  EXPECT_EQ("xy", r.body);
  EXPECT_EQ(204, Exchange(engine_, "GET", "/dir/").status);
  EXPECT_EQ("", Exchange(engine_, "GET", "/dir/").headers.Get("Content-Length"));
}

TEST_F(EngineTest, FatalErrorBecomes500WithoutRequestLogLine) {
  testing::Reply r = Exchange(engine_, "GET", "/panic");
  EXPECT_EQ(500, r.status);
  EXPECT_EQ("", r.body);
  EXPECT_EQ("0", r.headers.Get("Content-Length"));
  EXPECT_NE(std::string::npos, log_->find(" Panic recovery -> boom\n")) << *log_;
  // The trace must reach back to the line in this file that raised the panic, not only to the
  // place where it was caught.
  EXPECT_NE(std::string::npos, log_->find("engine_test.cpp:")) << "trace names the raise: " << *log_;
  EXPECT_EQ(std::string::npos, log_->find("[HTTP]")) << *log_;
}

TEST_F(EngineTest, BadBodyIs500NotTheRecorded400) {
  for (const char* body : {"", "{", R"({"paths":"x"})", "[1]"}) {
    log_->clear();
    testing::Reply r = Exchange(engine_, "POST", "/include", {}, body);
    EXPECT_EQ(500, r.status) << body;
    EXPECT_EQ("", r.body) << body;
    EXPECT_NE(std::string::npos, log_->find("Panic recovery -> ")) << body;
  }
  log_->clear();
  Exchange(engine_, "POST", "/include", {}, "{");
  EXPECT_NE(std::string::npos, log_->find("Panic recovery -> unexpected EOF\n")) << *log_;
}

TEST_F(EngineTest, JsonReplies) {
  testing::Reply r = Exchange(engine_, "GET", "/info");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("application/json; charset=utf-8", r.headers.Get("Content-Type"));
  EXPECT_EQ("{\"ack\":true}\n", r.body);
  EXPECT_EQ(1, r.sends) << "a small reply goes out in one write";

  r = Exchange(engine_, "POST", "/include", {}, R"({"PATHS":["<a>"]} trailing)");
  EXPECT_EQ("{\"files\":[\"\\u003ca\\u003e\"]}\n", r.body);
  // Both bodies bind without touching Paths, and the reply has an empty array, not null.
  EXPECT_EQ("{\"files\":[]}\n", Exchange(engine_, "POST", "/include", {}, "null").body);
  EXPECT_EQ("{\"files\":[]}\n", Exchange(engine_, "POST", "/include", {}, "{}").body);
}

TEST_F(EngineTest, ParametersMayBeEmpty) {
  // Two slashes in a row enclose an empty segment, which :id accepts. "none" is no parameter of
  // the route, and asking for it gives an empty string rather than an error.
  testing::Reply r = Exchange(engine_, "GET", "/image//original");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("{\"id\":\"\",\"none\":\"\"}\n", r.body);
  // Parameters come from the decoded path.
  EXPECT_EQ("{\"id\":\"a b\",\"none\":\"\"}\n", Exchange(engine_, "GET", "/image/a%20b/original").body);
}

TEST_F(EngineTest, AbortWithErrorListsPrivateErrorsOnly) {
  testing::Reply r = Exchange(engine_, "GET", "/image/7/preview", {{"X-Real-Ip", " 10.0.0.7 "}});
  EXPECT_EQ(404, r.status);
  EXPECT_EQ("", r.body);
  EXPECT_NE(std::string::npos, log_->find(" 10.0.0.7 |")) << *log_;
  EXPECT_NE(std::string::npos, log_->find(" GET     /image/7/preview\nError #01: unknown image type\n")) << *log_;
}

TEST_F(EngineTest, LargeBodiesAreChunked) {
  testing::Reply r = Exchange(engine_, "GET", "/big");
  EXPECT_EQ("chunked", r.headers.Get("Transfer-Encoding"));
  EXPECT_EQ("", r.headers.Get("Content-Length"));
  EXPECT_EQ(std::string(300 * 1024, 'b'), r.body);
}

TEST_F(EngineTest, HeadRepliesCarryNoBodyBytes) {
  // Under and over the size at which a buffered body switches to chunks.
  for (size_t size : {size_t{10}, size_t{300 * 1024}}) {
    engine_.Handle("HEAD", fmt::format("/head{}", size), "head",
                   [size](Context& c) { c.Write(std::string(size, 'b')); });
    // Filled by hand, since this test looks at the raw bytes sent. path has to be set along with
    // target, because nothing before Serve has parsed the target.
    Context ctx;
    Request& req = Engine::RequestOf(ctx);
    req.method = "HEAD";
    req.target = req.path = fmt::format("/head{}", size);
    testing::FakeWriter out;
    engine_.Serve(ctx, &out, false);
    size_t end = out.sent.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end) << out.sent;
    // The blank line that ends the head is 4 bytes with the line break before it, so the output
    // must stop at end + 4. A client would read any byte after that as the start of the next
    // reply.
    EXPECT_EQ(out.sent.size(), end + 4) << size << ": bytes after the head: " << out.sent.substr(end + 4);
    EXPECT_FALSE(ctx.CloseAfterReply()) << size << ": the connection stays usable";
  }
}

TEST_F(EngineTest, CloseAfterReplyIsAnnounced) {
  EXPECT_EQ("close", Exchange(engine_, "GET", "/info", {}, "", true).headers.Get("Connection"));
  EXPECT_EQ("", Exchange(engine_, "GET", "/info").headers.Get("Connection"));
}

TEST_F(EngineTest, ForeignHostsOriginsAndSitesAreRefusedBeforeHandlers) {
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string_view error;  // empty: let through
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {"GET", "/info", {{"Host", "evil.com"}}, 403, kErrForbiddenHost},
      {"GET", "/nope", {{"Host", "evil.com"}}, 403, kErrForbiddenHost},
      {"GET", "/info", {{"Host", "localhost:8080"}, {"Origin", "http://evil.com"}}, 403, kErrForbiddenOrigin},
      {"GET", "/info", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:3000"}}, 403, kErrForbiddenOrigin},
      {"GET", "/info", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, 200, {}},
      {"POST", "/include", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}, {"Content-Type", json}},
       200, {}},
      // A form's media type, even from the page itself: never without JSON.
      {"POST",
       "/include",
       {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}, {"Content-Type", "text/plain"}},
       403,
       kErrForbiddenOrigin},
      {"GET", "/info", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}}, 403, kErrForbiddenOrigin},
      {"GET", "/nope", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-site"}}, 403, kErrForbiddenOrigin},
      {"GET", "/info", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-origin"}}, 200, {}},
      {"GET", "/info", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "file://"}}, 200, {}},
      // The route checks the Origin (and so the fetch metadata) itself, after its own checks.
      {"GET", "/ws", {{"Host", "localhost:8080"}, {"Origin", "http://evil.com"}, {"Sec-Fetch-Site", "cross-site"}},
       200, {}},
      {"GET", "/ws", {{"Host", "evil.com"}}, 403, kErrForbiddenHost},
  };
  for (const Case& c : cases) {
    log_->clear();
    testing::Reply r = Exchange(engine_, c.method, c.target, c.headers, "{}");
    EXPECT_EQ(c.status, r.status) << c.method << " " << c.target << " " << ::testing::PrintToString(c.headers);
    if (c.error.empty()) continue;
    EXPECT_EQ("", r.body) << c.target;
    EXPECT_NE(std::string::npos, log_->find(std::string(" 403 \x1b[0m|"))) << *log_;
    EXPECT_NE(std::string::npos, log_->find("\nError #01: " + std::string(c.error) + "\n")) << *log_;
  }
}

TEST_F(EngineTest, TheRouteThatChecksTheOriginItselfIsToldTheVerdict) {
  std::vector<bool> verdicts;
  // The handler runs for all four requests, foreign origins included, and only learns the verdict.
  // Another port (8081) and an extension's origin fail; a request without an Origin passes.
  engine_.GET("/own", "own", [&](Context& c) { verdicts.push_back(c.OriginPasses()); },
              {.checksOriginItself = true});
  Exchange(engine_, "GET", "/own", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}});
  Exchange(engine_, "GET", "/own", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8081"}});
  Exchange(engine_, "GET", "/own", {{"Host", "localhost:8080"}, {"Origin", "chrome-extension://abc"}});
  Exchange(engine_, "GET", "/own", {{"Host", "localhost:8080"}});
  EXPECT_EQ((std::vector<bool>{true, false, false, true}), verdicts);
}

// No reply may be read by another site's page, whatever it is; a trusted
// window other than the page itself may read what it asked for.
TEST_F(EngineTest, EveryReplyCarriesTheResourcePolicyAndATrustedOriginIsNamed) {
  engine_.RequestGuard().AllowOrigin("app://shell");
  // One target for each way a reply is made: a handler, no route, a redirect, a panic and an
  // aborted handler. The headers must survive all of them, the panic included.
  const std::pair<const char*, int> plain[] = {{"/info", 200}, {"/nope", 404}, {"/dir", 301}, {"/panic", 500},
                                               {"/image/1/x", 404}};
  for (const auto& [target, status] : plain) {
    testing::Reply r = Exchange(engine_, "GET", target, {{"Host", "localhost:8080"}});
    EXPECT_EQ(status, r.status) << target;
    EXPECT_EQ("nosniff", r.headers.Get("X-Content-Type-Options")) << target;
    EXPECT_EQ("same-origin", r.headers.Get("Cross-Origin-Resource-Policy")) << target;
    EXPECT_EQ("Origin", r.headers.Get("Vary")) << target;
    EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin")) << target;
  }
  // A refused origin is not named in the reply, so the browser keeps even the 403 from the page
  // that asked.
  testing::Reply refused = Exchange(engine_, "GET", "/info", {{"Host", "localhost:8080"}, {"Origin", "http://x.test"}});
  EXPECT_EQ(403, refused.status);
  EXPECT_EQ("same-origin", refused.headers.Get("Cross-Origin-Resource-Policy"));
  EXPECT_FALSE(refused.headers.Has("Access-Control-Allow-Origin"));

  struct Case {
    const char* origin;
    const char* corp;
  };
  // A trusted window of another origin needs the policy opened to cross-origin; the page itself is
  // same-origin, so its replies keep the strict value, though its origin is named as well.
  const Case trusted[] = {{"file://", "cross-origin"}, {"app://shell", "cross-origin"},
                          {"http://localhost:8080", "same-origin"}};
  for (const Case& c : trusted) {
    testing::Reply r = Exchange(engine_, "GET", "/info", {{"Host", "localhost:8080"}, {"Origin", c.origin},
                                                          {"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(200, r.status) << c.origin;
    EXPECT_EQ(c.origin, r.headers.Get("Access-Control-Allow-Origin")) << c.origin;
    EXPECT_EQ(c.corp, r.headers.Get("Cross-Origin-Resource-Policy")) << c.origin;
    // cross-origin has to replace the default value; added beside it, the header would be there
    // twice.
    EXPECT_EQ(1u, r.headers.Values("Cross-Origin-Resource-Policy").size()) << c.origin;
    EXPECT_EQ("nosniff", r.headers.Get("X-Content-Type-Options")) << c.origin;
  }
  // "null" passes with JSON but is no one's origin to name.
  testing::Reply null = Exchange(engine_, "POST", "/include",
                                 {{"Host", "localhost:8080"}, {"Origin", "null"}, {"Content-Type", "application/json"}},
                                 "{}");
  EXPECT_EQ(200, null.status);
  EXPECT_FALSE(null.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ("same-origin", null.headers.Get("Cross-Origin-Resource-Policy"));
}

// The server marks the requests of a connection from another local account:
// whatever they ask for, no handler runs and no redirect is made.
TEST_F(EngineTest, AnotherAccountsRequestsReachNoRoute) {
  bool ran = false;
  engine_.POST("/act", "act", [&](Context& c) {
    ran = true;
    c.Status(200);
  });
  // Without the mark these would end in 200, a redirect, 404 or 500; with it they all get the same
  // 403, also on /ws, which is exempt from the general origin check.
  const std::pair<const char*, const char*> requests[] = {
      {"POST", "/act"}, {"GET", "/info"}, {"GET", "/info/"}, {"GET", "/ws"}, {"GET", "/nope"}, {"GET", "/panic"}};
  for (const auto& [method, target] : requests) {
    log_->clear();
    Context ctx;
    Request& req = Engine::RequestOf(ctx);
    req.method = method;
    req.target = target;
    ASSERT_TRUE(ParseTarget(req.target, &req.path, &req.rawQuery));
    req.headers.Add("Host", "localhost:1");
    req.remoteAddr = "127.0.0.1:40000";
    req.otherAccount = true;
    testing::FakeWriter out;
    engine_.Serve(ctx, &out, true);
    testing::Reply r = testing::ParseReply(out.sent);
    EXPECT_EQ(403, r.status) << target;
    // Unlike the refusals for host and origin, which have an empty body, this one tells the client
    // the reason as text.
    EXPECT_EQ(kErrOtherAccount, r.body) << target;
    EXPECT_EQ("text/plain; charset=utf-8", r.headers.Get("Content-Type")) << target;
    EXPECT_EQ("close", r.headers.Get("Connection")) << target;
    EXPECT_NE(std::string::npos, log_->find(" 403 \x1b[0m|")) << *log_;
    EXPECT_NE(std::string::npos, log_->find(std::string(target) + "\nError #01: " + std::string(kErrOtherAccount) + "\n"))
        << *log_;
  }
  EXPECT_FALSE(ran);
}

TEST_F(EngineTest, TakenOverConnectionGetsNothingFromTheFramework) {
  bool tookOver = false;
  // TakeOver gives the connection once; from then on Write returns false and the recorded 500 is
  // dropped, so out.sent stays empty.
  engine_.GET("/upgrade", "upgrade", [&](Context& c) {
    c.Status(500);  // recorded, never sent: the connection is the handler's now
    tookOver = c.TakeOver() != nullptr;
    EXPECT_EQ(nullptr, c.TakeOver()) << "only once";
    EXPECT_FALSE(c.Write("late"));
  });
  // Only its address is used, as a non-null RawConn pointer; nothing may read through it.
  int conn = 0;  // stands in for the server's connection
  Context ctx;
  Request& req = Engine::RequestOf(ctx);
  req.method = "GET";
  req.path = "/upgrade";
  testing::FakeWriter out;
  out.raw = reinterpret_cast<RawConn*>(&conn);
  engine_.Serve(ctx, &out, false);
  EXPECT_TRUE(tookOver);
  EXPECT_EQ("", out.sent);
  EXPECT_TRUE(ctx.TakenOver());
  // The request is still logged when the handler returns.
  EXPECT_NE(std::string::npos, log_->find(" GET     /upgrade\n")) << *log_;

  // Once a reply has started, the connection can no longer be taken.
  engine_.GET("/late", "late", [&](Context& c) {
    // One written byte starts the reply, whether or not it has been sent yet, and TakeOver then
    // gives null.
    c.Write("x");
    EXPECT_EQ(nullptr, c.TakeOver());
  });
  // The same Context is served a second time: the takeover of the first round must not carry over,
  // or "x" would never be sent.
  req.path = "/late";
  testing::FakeWriter out2;
  out2.raw = reinterpret_cast<RawConn*>(&conn);
  engine_.Serve(ctx, &out2, false);
  EXPECT_EQ("x", testing::ParseReply(out2.sent).body);
}

TEST_F(EngineTest, LoggedPathCannotForgeLines) {
  // Decoded, the path holds a line break and an escape character. The log writes them as the text
  // \x0a and \x1b, so the path stays on one line and cannot pass for an "Error #01" entry or steer
  // the terminal.
  Exchange(engine_, "GET", "/x%0AError%20%2301:%20forged%1B%5B2J");
  EXPECT_NE(std::string::npos, log_->find(" GET     /x\\x0aError #01: forged\\x1b[2J\n")) << *log_;
  EXPECT_EQ(std::string::npos, log_->find("\nError #01: forged")) << *log_;
}

}  // namespace
}  // namespace http
