/*
 * Turns a request into engine calls and the bytes sent back into a Reply, all in memory. Exchange
 * fills the Request inside a Context, lets the engine serve it into a FakeWriter, then hands the
 * collected bytes to ParseReply. The send count comes from the writer, since the bytes alone
 * cannot show it.
 */
#include "exchange.h"

#include <gtest/gtest.h>

#include "app/web/http/request.h"

namespace http::testing {

Reply ParseReply(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  EXPECT_NE(std::string::npos, end) << raw;
  if (end == std::string::npos) return r;
  // Keeps the last header line's CRLF but not the blank line's, so the loop below finds a line end
  // for each header and stops exactly at the end of head.
  std::string head = raw.substr(0, end + 2);
  std::string rest = raw.substr(end + 4);
  size_t eol = head.find("\r\n");
  std::string statusLine = head.substr(0, eol);
  EXPECT_EQ(0u, statusLine.find("HTTP/1.1 ")) << statusLine;
  r.status = std::stoi(statusLine.substr(9, 3));
  for (size_t pos = eol + 2; pos < head.size();) {
    size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(": ");
    r.headers.Add(line.substr(0, colon), line.substr(colon + 2));
    pos = next + 2;
  }
  if (EqualFold(r.headers.Get("Transfer-Encoding"), "chunked")) {
    for (size_t pos = 0;;) {
      size_t crlf = rest.find("\r\n", pos);
      size_t n = std::stoul(rest.substr(pos, crlf - pos), nullptr, 16);
      if (n == 0) break;
      r.body += rest.substr(crlf + 2, n);
      // Steps over the size line, the data and the CRLF after it: in "5\r\nhello\r\n0\r\n\r\n",
      // crlf is 1 and n is 5, so pos becomes 10, the "0" that ends the loop.
      pos = crlf + 2 + n + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

Reply Exchange(const Engine& engine, std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers, std::string body, bool closeAfter) {
  Context ctx;
  Request& req = Engine::RequestOf(ctx);
  req.method = std::move(method);
  req.target = std::move(target);
  EXPECT_TRUE(ParseTarget(req.target, &req.path, &req.rawQuery)) << req.target;
  for (auto& [name, value] : headers) req.headers.Add(name, value);
  req.body = std::move(body);
  req.remoteAddr = "127.0.0.1:40000";
  req.localPort = 8080;
  FakeWriter out;
  engine.Serve(ctx, &out, closeAfter);
  Reply r = ParseReply(out.sent);
  r.sends = out.sends;
  return r;
}

std::shared_ptr<std::string> CaptureLog() {
  auto text = std::make_shared<std::string>();
  logging::InstallForTesting(std::make_unique<LogCapture>(text), logging::Level::DEBUG);
  return text;
}

}  // namespace http::testing
