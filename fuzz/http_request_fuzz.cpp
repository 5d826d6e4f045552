// Raw bytes of one connection into the server's request parser, its checks
// before routing, and an engine with the service's layers and route table.
// The handlers bind and reply as the service's do but touch no images: the
// task routes would otherwise include and compress whatever paths the fuzzer
// names. The image route serves one small file, so byte ranges and
// conditional requests get parsed too.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/util/panic.h"
#include "app/web/http/context.h"
#include "app/web/http/engine.h"
#include "app/web/http/recovery.h"
#include "app/web/http/request_log.h"
#include "app/web/http/server.h"
#include "app/web/http/settings.h"
#include "app/web/task.h"
#include "app/web/ws_protocol.h"
#include "fuzz_check.h"

namespace {

class Collect : public http::ResponseWriter {
 public:
  bool Send(std::string_view data) override {
    sent.append(data);
    return true;
  }
  http::RawConn* TakeOver() override { return nullptr; }
  std::string sent;
};

// A file of the image route: a little PNG-looking content.
std::string makeImageFile() {
  char path[] = "/tmp/http_request_fuzz.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  static constexpr char kContent[] = "\x89PNG\r\n\x1a\n0123456789abcdefghijklmnopqrstuvwxyz";
  if (::write(fd, kContent, sizeof kContent - 1) != sizeof kContent - 1) std::abort();
  ::close(fd);
  return path;
}

template <typename Record>
void bindAndAnswer(http::Context& c, const char* member) {
  Record r;
  util::PanicIf(c.BindJSON(r));
  c.JSON(200, http::Json::Object{{member, true}});
}

std::unique_ptr<http::Engine> makeEngine() {
  http::SetMode(http::Mode::kRelease);
  // The request log goes to standard output (libFuzzer reports on standard
  // error). Replacing the log's back end instead would leave the default one
  // unreachable by design, which the leak checker reports.
  int devNull = ::open("/dev/null", O_WRONLY);
  if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) std::abort();
  ::close(devNull);
  static const std::string image = makeImageFile();
  auto e = std::make_unique<http::Engine>();
  e->Use(http::Recovery);
  e->Use(http::RequestLog);
  e->GET(
      "/ws", "web.WebSocketAPI",
      [](http::Context& c) {
        std::string protocol;
        if (auto refusal = web::CheckHandshake(c.Req(), c.OriginPasses(), &protocol)) {
          c.Status(refusal->status);
          c.Write(refusal->text);
          return;
        }
        c.Status(101);
      },
      {.checksOriginItself = true});
  e->GET("/info", "web.Info", [](http::Context& c) { c.JSON(200, http::Json::Object{{"ack", true}}); });
  e->POST("/include", "web.Include", [](http::Context& c) { bindAndAnswer<web::PathList>(c, "files"); });
  e->POST("/remove", "web.Remove", [](http::Context& c) { bindAndAnswer<web::IDList>(c, "success"); });
  e->POST("/restore", "web.Restore", [](http::Context& c) { bindAndAnswer<web::IDList>(c, "success"); });
  e->POST("/compress", "web.Compress", [](http::Context& c) { bindAndAnswer<web::IDList>(c, "ack"); });
  e->GET("/images", "web.RegisterImages", [](http::Context& c) { c.JSON(200, http::Json::Object{{"files", true}}); });
  e->GET("/image/:id/:type", "web.Image", [](http::Context& c) {
    if (c.Param("id") != "1") return c.AbortWithError(404, util::Error("image not found"));
    c.File(image);
  });
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The usual loopback set-up, and one that also lets a short name and an
  // origin through, so that requests past the checks are explored too; the
  // first byte picks one, and the port the connection came in on.
  static const std::unique_ptr<http::Engine> loopback = makeEngine();
  static const std::unique_ptr<http::Engine> wider = [] {
    auto e = makeEngine();
    e->RequestGuard().AllowHostName("a");
    e->RequestGuard().AllowOrigin("app://a");
    return e;
  }();
  if (size == 0) return 0;
  const http::Engine& engine = data[0] % 2 == 0 ? *loopback : *wider;
  Collect out;
  http::ServeBytes(engine, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), "127.0.0.1:40000",
                   &out, data[0] & 2 ? 80 : 8080);
  // Whatever came in, what goes out is replies.
  FUZZ_CHECK(out.sent.empty() || out.sent.rfind("HTTP/1.1 ", 0) == 0);
  return 0;
}
