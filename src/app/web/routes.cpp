#include "app/web/routes.h"

#include "app/web/http/recovery.h"
#include "app/web/folders.h"
#include "app/web/http/request_log.h"
#include "app/web/info.h"
#include "app/web/originals.h"
#include "app/web/page.h"
#include "app/web/task.h"
#include "app/web/user_settings.h"
#include "app/web/watch.h"
#include "app/web/ws.h"

namespace web {
namespace {

// A route handler that calls `handler` with `manager`.
http::HandlerFunc on(task::TaskManager& manager, void (*handler)(task::TaskManager&, http::Context&)) {
  return [&manager, handler](http::Context& c) { handler(manager, c); };
}

}  // namespace

std::unique_ptr<http::Server> Router(task::TaskManager& manager) {
  auto server = std::make_unique<http::Server>();
  http::Engine* s = &server->Routes();
  s->Use(http::Recovery);
  s->Use(http::RequestLog);
  // The WebSocket handshake checks the upgrade headers before the Origin policy.
  s->GET("/ws", "web.WebSocketAPI", WebSocketAPI, {.checksOriginItself = true});
  s->GET("/info", "web.Info", Info);
  s->POST("/include", "web.Include", on(manager, Include));
  s->POST("/remove", "web.Remove", on(manager, Remove));
  s->POST("/restore", "web.Restore", on(manager, Restore));
  s->POST("/compress", "web.Compress", on(manager, Compress));
  s->GET("/images", "web.RegisterImages", on(manager, RegisterImages));
  // How images are compressed: the user's saved choices.
  s->GET("/settings", "web.GetSettings", GetSettings);
  s->POST("/settings", "web.PostSettings", PostSettings);
  // The folders whose new images are compressed by themselves.
  s->GET("/watch", "web.GetWatch", GetWatch);
  s->POST("/watch", "web.PostWatch", PostWatch);
  s->POST("/unwatch", "web.PostUnwatch", PostUnwatch);
  s->GET("/image/:id/:type", "web.Image", on(manager, Image));
  // What the backup store keeps, straight from the store (nothing need be registered).
  s->GET("/originals", "web.Originals", on(manager, Originals));
  s->POST("/originals/restore", "web.RestoreOriginals", on(manager, RestoreOriginals));
  // The page for a browser, and the folder listing it browses with.
  s->GET("/folders", "web.Folders", Folders);
  s->GET("/", "web.PageIndex", PageIndex);
  s->GET("/ui/:file", "web.PageFile", PageFile);
  return server;
}

}  // namespace web
