/*
 * Checks the text of a request's log entry and the choice of the client address shown in it. The
 * layout tests fill a RequestLogEntry by hand, with a fixed end time, so the expected string does
 * not depend on the clock. The address test works on a Request and its headers instead.
 */
#include "app/web/http/request_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/web/http/request.h"

namespace http {
namespace {

TEST(RequestLogTest, LaysOutTheLine) {
  // The kBind error is left out of the output, and numbering counts what is printed: "image not
  // found" is second here but appears as Error #01.
  std::vector<RequestError> errors{{"bad body", ErrorKind::kBind}, {"image not found", ErrorKind::kPrivate},
                                   {"second", ErrorKind::kPrivate}};
  RequestLogEntry e;
  e.end.tm_year = 2024 - 1900;
  e.end.tm_mon = 0;
  e.end.tm_mday = 2;
  e.end.tm_hour = 3;
  e.end.tm_min = 4;
  e.end.tm_sec = 5;
  e.status = 404;
  // 1500 microseconds print as 1.5ms, padded on the left to 13 characters. The 13.304µs below
  // fills the same width, so padding counts characters, although µ takes two bytes.
  e.latency = std::chrono::microseconds(1500);
  e.client = "127.0.0.1:5000";
  e.method = "GET";
  e.path = "/image/7/x";
  // The entry holds a pointer to the vector, which must therefore outlive the formatting call;
  // null prints no error lines.
  e.errors = &errors;
  EXPECT_EQ(
      "[HTTP] 2024/01/02 - 03:04:05 |\x1b[97;43m 404 \x1b[0m|         1.5ms | 127.0.0.1:5000 |"
      "\x1b[97;44m  \x1b[0m GET     /image/7/x\n"
      "Error #01: image not found\nError #02: second\n",
      FormatRequestLog(e));
  e.status = 200;
  // Eight letters overrun the method column, which pads GET to seven: the name is written whole
  // and the path moves right.
  e.method = "PROPFIND";
  e.latency = std::chrono::nanoseconds(13304);
  e.errors = nullptr;
  EXPECT_EQ(
      "[HTTP] 2024/01/02 - 03:04:05 |\x1b[97;42m 200 \x1b[0m|      13.304\xC2\xB5s | 127.0.0.1:5000 |"
      "\x1b[0m  \x1b[0m PROPFIND /image/7/x\n",
      FormatRequestLog(e));
}

TEST(RequestLogTest, ControlBytesFromTheClientAreEscaped) {
  struct Case {
    std::string_view client, path, error;  // As received.
    std::string_view wantClient, wantPath, wantError;
  };
  const Case cases[] = {
      // Ordinary text, UTF-8 included, is written as it came.
      {"127.0.0.1:5000", "/images/\xC3\xA4 b\\c%", "image not found", "127.0.0.1:5000", "/images/\xC3\xA4 b\\c%",
       "image not found"},
      {"127.0.0.1:5000", "/x\nError #01: forged\x1b[2J", "a", "127.0.0.1:5000",
       "/x\\x0aError #01: forged\\x1b[2J", "a"},
      {"10.0.0.7\r\n[HTTP] fake", "/\t\x7f\x01", "open /x\ny: no such file", "10.0.0.7\\x0d\\x0a[HTTP] fake",
       "/\\x09\\x7f\\x01", "open /x\\x0ay: no such file"},
  };
  for (const Case& c : cases) {
    std::vector<RequestError> errors{{std::string(c.error), ErrorKind::kPrivate}};
    RequestLogEntry e;
    e.status = 404;
    e.client = std::string(c.client);
    e.method = "GET";
    e.path = c.path;
    e.errors = &errors;
    std::string line = FormatRequestLog(e);
    // One newline ends the request line and one the error line; an unescaped newline from any
    // client field would raise the count.
    EXPECT_EQ(2, std::count(line.begin(), line.end(), '\n')) << line;
    EXPECT_EQ(4, std::count(line.begin(), line.end(), '\x1b')) << "only the layout's own colours: " << line;
    EXPECT_NE(std::string::npos, line.find(fmt::format(" | {} |", c.wantClient))) << line;
    EXPECT_NE(std::string::npos, line.find(fmt::format(" GET     {}\nError #01: {}\n", c.wantPath, c.wantError)))
        << line;
  }
}

TEST(RequestLogTest, ClientAddressPrefersForwardingHeaders) {
  const std::pair<std::vector<std::pair<const char*, const char*>>, const char*> cases[] = {
      {{{"X-Real-Ip", " 10.0.0.7 "}, {"X-Forwarded-For", "10.0.0.8"}}, "10.0.0.7"},
      {{{"X-Real-Ip", "  "}, {"X-Forwarded-For", " 10.0.0.8 , 10.0.0.9"}}, "10.0.0.8"},
      {{{"X-Forwarded-For", ",10.0.0.9"}}, "127.0.0.1:40000"},
      {{}, "127.0.0.1:40000"},
  };
  for (const auto& [headers, want] : cases) {
    Request r;
    r.remoteAddr = "127.0.0.1:40000";
    for (const auto& [n, v] : headers) r.headers.Add(n, v);
    EXPECT_EQ(want, ClientAddress(r));
  }
}

}  // namespace
}  // namespace http
