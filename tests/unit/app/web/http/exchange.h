// Test harness: runs requests through an Engine without a network and parses
// the bytes it sends back.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/log/log.h"
#include "app/web/http/engine.h"
#include "app/web/http/headers.h"
#include "app/web/http/settings.h"

namespace http::testing {

/// Declare before an Engine member: keeps its debug-mode banner off the
/// test output.
struct ReleaseMode {
  ReleaseMode() { SetMode(Mode::kRelease); }
};

/// Collects what the engine sends.
class FakeWriter : public ResponseWriter {
 public:
  bool Send(std::string_view data) override {
    sent.append(data);
    ++sends;
    return true;
  }
  RawConn* TakeOver() override { return raw; }
  std::string sent;
  int sends = 0;
  RawConn* raw = nullptr;  // What TakeOver hands out.
};

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;  // Chunked bodies decoded.
  int sends = 0;     // How many writes the reply took.
};

/// Parses one reply; fails the test on malformed bytes.
Reply ParseReply(const std::string& raw);

/// Sends one request through `engine`, as a connection to port 8080 would,
/// and returns the reply.
Reply Exchange(const Engine& engine, std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "",
               bool closeAfter = false);

/// Captures what the request log and recovery layers write.
class LogCapture : public logging::Writer {
 public:
  explicit LogCapture(std::shared_ptr<std::string> text) : text_(std::move(text)) {}
  bool Write(std::string_view data) override {
    text_->append(data);
    return true;
  }

 private:
  std::shared_ptr<std::string> text_;
};

/// Installs a LogCapture as the log destination and returns its text.
std::shared_ptr<std::string> CaptureLog();

}  // namespace http::testing
