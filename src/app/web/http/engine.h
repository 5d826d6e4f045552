// The route table, the layers around every handler, and request dispatch,
// independent of the network (the server feeds it parsed requests).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http/context.h"
#include "app/web/http/guard.h"
#include "app/web/http/route_tree.h"

namespace http {

struct RouteOptions {
  /// The handler applies the Origin policy itself (Context::OriginPasses),
  /// after checks of its own that must come first (the WebSocket handshake);
  /// the fetch-metadata check is then left to it too.
  bool checksOriginItself = false;
};

/// Dispatch of one request:
/// 1. a route of the request's method matches: run its chain (the layers,
///    then the Host, Origin and fetch-metadata checks, then the handler);
/// 2. else, unless the method is CONNECT or the path "/", when the path with
///    a trailing slash added or removed matches: redirect there, 301 with a
///    short HTML body for GET, 307 otherwise; no layers run;
/// 3. else run the layers and checks with no handler and status 404; if
///    nothing was written and the status is still 404, reply "404 page not
///    found" as text/plain. A known path with another method lands here too.
/// In every case a status not yet written goes out with an empty body, and
/// every reply carries X-Content-Type-Options: nosniff, Vary: Origin and
/// Cross-Origin-Resource-Policy: same-origin, or, for a request from a
/// trusted origin other than the service's own, cross-origin together with
/// Access-Control-Allow-Origin naming that origin (see Guard).
/// A request marked `otherAccount` skips 1 and 2: the layers run around the
/// gate, which answers 403 with the text kErrOtherAccount (guard.h).
class Engine {
 public:
  /// In debug mode prints the framework's debug-mode warning.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// Appends a layer; layers run outermost first around every handler and the
  /// not-found reply. REQUIRES: called before any route is added.
  void Use(HandlerFunc layer);

  /// Registers `handler` (shown as `name` in debug mode) for `method` and the
  /// path pattern `path` (see RouteTree). A malformed or duplicate pattern is
  /// a fatal error.
  void Handle(std::string_view method, std::string_view path, std::string_view name, HandlerFunc handler,
              RouteOptions opts = {});
  void GET(std::string_view path, std::string_view name, HandlerFunc handler, RouteOptions opts = {}) {
    Handle("GET", path, name, std::move(handler), opts);
  }
  void POST(std::string_view path, std::string_view name, HandlerFunc handler, RouteOptions opts = {}) {
    Handle("POST", path, name, std::move(handler), opts);
  }

  /// The request checks every route's chain starts with (guard.h): Host,
  /// Origin, fetch metadata. REQUIRES: changed only before serving.
  Guard& RequestGuard() { return guard_; }
  const Guard& RequestGuard() const { return guard_; }

  /// Serves the request held in `c` (filled by the caller through
  /// PrepareContext) and sends the reply to `out`. Safe to call from many
  /// threads at once once routes are registered.
  void Serve(Context& c, ResponseWriter* out, bool closeAfter) const;

  /// The request slot of `c`, to be filled before Serve.
  static Request& RequestOf(Context& c) { return c.mutableRequest(); }

 private:
  struct Route {
    HandlerFunc handler;
    RouteOptions opts;
  };

  void checkRequest(Context& c) const;
  void redirect(Context& c, const std::string& to) const;

  std::vector<HandlerFunc> layers_;
  std::map<std::string, RouteTree, std::less<>> trees_;  // by method
  std::vector<Route> routes_;                           // indexed by tree values
  HandlerFunc gate_;                                    // runs checkRequest
  Guard guard_;
};

}  // namespace http
