/*
 * Feeds raw request bytes to ServeBytes in front of a small three-route engine and checks the
 * replies, either by status code or byte for byte. The helper statuses() runs one string of bytes
 * through a fresh FakeWriter, leaves the whole output in sent_ and returns the codes in order. A
 * check on sent_ therefore concerns only the latest statuses() call. Tests that need the exact
 * bytes or a certain port call ServeBytes themselves and leave sent_ alone.
 */
#include "app/web/http/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/web/http/context.h"
#include "exchange.h"

namespace http {
namespace {

// The request path from raw bytes: the server's parser, its limits and its
// checks before routing, in front of a small engine.
class ServeBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureLog();
    engine_.GET("/info", "info", [](Context& c) { c.JSON(200, Json::Object{{"ack", true}}); });
    engine_.POST("/echo", "echo", [](Context& c) { c.Write(c.Req().body); });
    engine_.GET("/typed", "typed", [](Context& c) {
      c.SetHeader("Content-Type", "text/x-first");
      c.SetHeader("X-Later", "1");
      c.SetHeader("content-type", "text/plain");  // replaced where it was first given
      c.Write("t");
    });
    engine_.RequestGuard().AllowHostName("a");  // the Host the requests below name
  }

  // The status codes of the replies to `bytes`, in order (100 Continue too).
  std::vector<int> statuses(const std::string& bytes) {
    testing::FakeWriter out;
    ServeBytes(engine_, bytes, "127.0.0.1:40000", &out);
    sent_ = out.sent;
    std::vector<int> codes;
    // The trailing space matters: a status line has one after the version, while a request line
    // ends there with CRLF. A reply body holding this text would be counted as another reply.
    for (size_t at = sent_.find("HTTP/1.1 "); at != std::string::npos; at = sent_.find("HTTP/1.1 ", at + 1)) {
      // "HTTP/1.1 " is 9 characters, so in "HTTP/1.1 200 OK" the three digits start at offset 9.
      codes.push_back(std::stoi(sent_.substr(at + 9, 3)));
    }
    return codes;
  }

  // Declared before engine_, so it is constructed first and destroyed last, spanning the engine's
  // whole life.
  testing::ReleaseMode release_;
  Engine engine_;
  std::shared_ptr<std::string> log_;
  std::string sent_;
};

TEST_F(ServeBytesTest, PipelinedRequestsAreServedInOrderUntilTheBytesEnd) {
  // The final 404 also shows that the chunked body was consumed through its zero chunk; leftover
  // bytes would have been parsed as the start of the next request.
  EXPECT_EQ((std::vector<int>{200, 200, 404}),
            statuses("GET /info HTTP/1.1\r\nHost: a\r\n\r\n"
                     "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                     "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_NE(std::string::npos, sent_.find("abc"));
}

TEST_F(ServeBytesTest, ConnectionCloseEndsTheConnection) {
  // The second request is valid, so a single code means it was left unserved.
  EXPECT_EQ((std::vector<int>{200}), statuses("GET /info HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
                                              "GET /info HTTP/1.1\r\nHost: a\r\n\r\n"));
  // HTTP/1.0 closes by default, without a Connection field, and the missing Host is no error
  // there.
  EXPECT_EQ((std::vector<int>{200}), statuses("GET /info HTTP/1.0\r\n\r\nGET /info HTTP/1.1\r\nHost: a\r\n\r\n"));
}

TEST_F(ServeBytesTest, RefusalsBeforeRouting) {
  // An HTTP/1.1 request needs exactly one Host; a target needs a leading slash.
  EXPECT_EQ((std::vector<int>{400}), statuses("GET /info HTTP/1.1\r\n\r\n"));
  EXPECT_EQ((std::vector<int>{400}), statuses("GET /info HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"));
  EXPECT_EQ((std::vector<int>{400}), statuses("GET info HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ((std::vector<int>{400}), statuses("GET /info HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n"));
  // The value alone is kMaxHeaderBytes long, so the field names and the other lines push the
  // header section past the limit.
  EXPECT_EQ((std::vector<int>{431}),
            statuses("GET /info HTTP/1.1\r\nHost: a\r\nX: " + std::string(kMaxHeaderBytes, 'x') + "\r\n\r\n"));
  // Only the header section is sent: the 413 comes from the declared length, one byte over the
  // limit, before any body byte arrives.
  EXPECT_EQ((std::vector<int>{413}), statuses(fmt::format("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n",
                                                          kMaxBodyBytes + 1)));
  EXPECT_NE(std::string::npos, sent_.find("Connection: close\r\n"));
  // Refused before routing or not, no reply is for another site's page to read.
  EXPECT_NE(std::string::npos, sent_.find("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_NE(std::string::npos, sent_.find("Cross-Origin-Resource-Policy: same-origin\r\n"));
}

// The bytes on the wire, whole: status line and reason phrase, the fields in
// the order given and after them the date, the framing and the connection's
// fate, the chunk framing of a body too large to hold, and the refusals.
TEST_F(ServeBytesTest, RepliesAreWrittenByteForByte) {
  const std::string common = "X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n";
  // 307200 bytes, so the expected chunk size line is "4b000": one chunk for the whole body, then
  // the zero chunk, and no Content-Length.
  const std::string big(300 * 1024, 'b');
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"GET /info HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + common +
           "Vary: Origin\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 13\r\nDate: D\r\n\r\n"
           "{\"ack\":true}\n"},
      {"GET /info HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + common +
           "Vary: Origin\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 13\r\nDate: D\r\n"
           "Connection: keep-alive\r\n\r\n{\"ack\":true}\n"},
      {"GET /typed HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + common +
           "Vary: Origin\r\nContent-Type: text/plain\r\nX-Later: 1\r\nContent-Length: 1\r\nDate: D\r\n"
           "Connection: close\r\n\r\nt"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       "HTTP/1.1 200 OK\r\n" + common +
           "Vary: Origin\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big)},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + common +
           "Vary: Origin\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nDate: D\r\n\r\nhi"},
      {fmt::format("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", kMaxBodyBytes + 1),
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n" + common + "\r\n"},
      {"GET /info HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\nConnection: close\r\n" + common +
           "Content-Type: text/plain; charset=utf-8\r\n\r\n400 Bad Request"},
  };
  for (const Case& c : cases) {
    testing::FakeWriter out;
    ServeBytes(engine_, c.request, "127.0.0.1:40000", &out);
    // The date is the one byte sequence that changes from run to run.
    std::string got = out.sent;
    for (size_t at = got.find("\r\nDate: "); at != std::string::npos; at = got.find("\r\nDate: ", at + 1)) {
      // The match is 8 bytes long, so the value starts at at + 8; searching from at + 2 skips the
      // match's own CRLF. With at = 100 and the closing CRLF at 137, 137 - 100 - 8 = 29 characters
      // are replaced.
      got.replace(at + 8, got.find("\r\n", at + 2) - at - 8, "D");
    }
    EXPECT_EQ(c.reply, got) << c.request.substr(0, 80);
  }
  // Called directly, not through ServeBytes: the second argument becomes the body (23 bytes) and
  // the third the Retry-After value.
  EXPECT_EQ("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 23\r\nConnection: close\r\n" + common +
                "Retry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n503 Service Unavailable",
            RefusalReply(503, "503 Service Unavailable", "1"));
}

TEST_F(ServeBytesTest, ThePageIsOwnOnlyOnThePortTheConnectionCameTo) {
  // Host and Origin agree in both runs; only the port handed to ServeBytes differs, and it alone
  // turns the 200 into a 403.
  const std::string request = "GET /info HTTP/1.1\r\nHost: a:8080\r\nOrigin: http://a:8080\r\n\r\n";
  testing::FakeWriter at8080, at9000;
  ServeBytes(engine_, request, "127.0.0.1:40000", &at8080, 8080);
  ServeBytes(engine_, request, "127.0.0.1:40000", &at9000, 9000);
  EXPECT_EQ(0u, at8080.sent.find("HTTP/1.1 200 ")) << at8080.sent;
  EXPECT_EQ(0u, at9000.sent.find("HTTP/1.1 403 ")) << at9000.sent;
}

TEST_F(ServeBytesTest, BytesEndingInsideARequestGetNoReply) {
  // The empty line that ends the header section is absent, so the request never becomes complete.
  EXPECT_TRUE(statuses("GET /info HTTP/1.1\r\nHost: a\r\n").empty());
  // Two of the nine declared body bytes arrive: the earlier request keeps its reply, the cut one
  // gets none.
  EXPECT_EQ((std::vector<int>{200}),
            statuses("GET /info HTTP/1.1\r\nHost: a\r\n\r\nPOST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nab"));
}

TEST_F(ServeBytesTest, ExpectContinueIsAnsweredBeforeTheBody) {
  EXPECT_EQ((std::vector<int>{100, 200}),
            statuses("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"));
  // With no Content-Length there is no body to wait for, so the interim 100 is left out.
  EXPECT_EQ((std::vector<int>{200}), statuses("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n"));
}

}  // namespace
}  // namespace http
