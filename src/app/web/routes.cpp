#include "app/web/routes.h"

#include "app/web/http/recovery.h"
#include "app/web/http/request_log.h"
#include "app/web/info.h"
#include "app/web/task.h"
#include "app/web/ws.h"

namespace web {

std::unique_ptr<http::Server> Router() {
  auto s = std::make_unique<http::Server>();
  s->Use(http::Recovery);
  s->Use(http::RequestLog);
  // The WebSocket handshake checks the upgrade headers before the Origin policy.
  s->GET("/ws", "web.WebSocketAPI", WebSocketAPI, {.checksOriginItself = true});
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
