#include "app/web/routes.h"

#include "app/web/http/recovery.h"
#include "app/web/http/request_log.h"
#include "app/web/info.h"
#include "app/web/task.h"

namespace web {
namespace {

// Placeholder: the not-found reply until the WebSocket endpoint lands.
// Aborting with 404 and no error keeps the status, and the
// not-found chain's body is not written, so reply with its body here.
void notYet(http::Context& c) {
  c.Status(404);
  c.SetHeader("Content-Type", "text/plain");
  c.Write("404 page not found");
}

}  // namespace

std::unique_ptr<http::Server> Router() {
  auto s = std::make_unique<http::Server>();
  s->Use(http::Recovery);
  s->Use(http::RequestLog);
  // The WebSocket handshake checks the upgrade headers before the Origin policy.
  s->GET("/ws", "web.WebSocketAPI", notYet, {.checksOriginItself = true});
  s->GET("/info", "web.Info", Info);
  s->POST("/include", "web.Include", Include);
  s->POST("/remove", "web.Remove", Remove);
  s->POST("/restore", "web.Restore", Restore);
  s->POST("/compress", "web.Compress", Compress);
  s->GET("/images", "web.RegisterImages", RegisterImages);
  s->GET("/image/:id/:type", "web.Image", Image);
  return s;
}

}  // namespace web
