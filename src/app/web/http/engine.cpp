/*
 * Keeps the route table and takes each request through it. Handle stores a handler in routes_ and
 * its index in the pattern tree of its method. Serve looks the path up there and runs the layers,
 * the gate and the handler, or redirects, or ends in the 404 reply. The gate calls checkRequest,
 * which aborts the chain with a 403 when the request is refused. Serving leaves the engine
 * unchanged; what belongs to one request lives in its Context.
 */
#include "app/web/http/engine.h"

#include <fmt/format.h>

#include "app/util/panic.h"
#include "app/web/http/guard.h"
#include "app/web/http/settings.h"

namespace http {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// Covers element text and quoted attribute values alike, since redirect puts the location into
// both.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Engine::Engine() : gate_([this](Context& c) { checkRequest(c); }) {
  DebugPrint("[WARNING] Running in debug mode: routes, redirects and status conflicts are printed here.");
  DebugPrint("[WARNING] Leave the zoh_debug environment variable empty to run in release mode.");
}

Engine::~Engine() = default;

void Engine::Use(HandlerFunc layer) { layers_.push_back(std::move(layer)); }

void Engine::Handle(std::string_view method, std::string_view path, std::string_view name, HandlerFunc handler,
                    RouteOptions opts) {
  auto it = trees_.find(method);
  if (it == trees_.end()) it = trees_.try_emplace(std::string(method)).first;
  // The tree stores the index that the push_back below gives the route, so these two steps must
  // keep their order.
  util::PanicIf(it->second.Add(path, static_cast<int>(routes_.size())));
  routes_.push_back(Route{std::move(handler), opts});
  DebugPrint(fmt::format("{:<5} {:<25} --> {} ({} handlers)", method, path, name, layers_.size() + 1));
}

void Engine::checkRequest(Context& c) const {
  if (c.Req().otherAccount) {
    c.Status(403);
    c.AddError(std::string(kErrOtherAccount), ErrorKind::kPrivate);
    c.SetHeader("Content-Type", "text/plain; charset=utf-8");
    c.Write(kErrOtherAccount);
    return c.Abort();
  }
  if (util::Error err = guard_.CheckHost(c.Req())) return c.AbortWithError(403, err);
  OriginVerdict origin = guard_.CheckOrigin(c.Req());
  // Recorded ahead of the branch below, so a handler that applies the Origin policy itself still
  // finds the verdict.
  c.originPasses_ = origin.err.IsOk();
  if (!c.ownOriginCheck_) {
    if (origin.err) return c.AbortWithError(403, origin.err);
    if (util::Error err = guard_.CheckFetchMetadata(c.Req(), origin.trusted)) return c.AbortWithError(403, err);
  }
  if (origin.trusted) {
    // A desktop window loads renderings with `crossorigin`: it may read them.
    c.SetHeader("Access-Control-Allow-Origin", origin.origin);
    if (!origin.own) c.SetHeader("Cross-Origin-Resource-Policy", "cross-origin");
  }
}

void Engine::redirect(Context& c, const std::string& to) const {
  const Request& req = c.Req();
  int code = req.method == "GET" ? 301 : 307;
  std::string location = EscapePath(to);
  // The path is escaped but the query goes on as received: "/a" with query "x=1" and a route "/a/"
  // gives "/a/?x=1".
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  DebugPrint(fmt::format("redirecting request {}: {} --> {}", code, req.path, location));
  c.SetHeader("Location", location);
  c.Status(code);
  if (req.method == "GET" || req.method == "HEAD") {
    c.SetHeader("Content-Type", "text/html; charset=utf-8");
    c.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location), StatusText(code)));
  }
}

void Engine::Serve(Context& c, ResponseWriter* out, bool closeAfter) const {
  c.begin(out, closeAfter);
  const Request& req = c.Req();  // the reply starts with the fields every reply carries (see Context::begin)
  // Another account's request reaches no route, not even a redirect: only
  // the layers and the gate, which refuses it.
  auto tree = req.otherAccount ? trees_.end() : trees_.find(req.method);
  if (tree != trees_.end()) {
    int route = tree->second.Match(req.path, &c.params_);
    if (route >= 0) {
      const Route& r = routes_[static_cast<size_t>(route)];
      // Must be set before the chain runs, because the gate reads it.
      c.ownOriginCheck_ = r.opts.checksOriginItself;
      c.runChain(&layers_, &gate_, &r.handler);
      c.finish();
      return;
    }
    if (req.method != "CONNECT" && req.path != "/" && !req.path.empty()) {
      std::string alt = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
      Params ignored;
      if (tree->second.Match(alt, &ignored) >= 0) {
        redirect(c, alt);
        c.finish();
        return;
      }
    }
  }
  // Recorded before the chain so that a layer or the gate can replace it. A 403 from
  // AbortWithError writes no body, yet the status test below keeps the 404 text from following it.
  c.Status(404);
  c.runChain(&layers_, &gate_, nullptr);
  if (!c.Written() && c.RecordedStatus() == 404) {
    c.SetHeader("Content-Type", "text/plain");
    c.Write(kNotFoundBody);
  }
  c.finish();
}

}  // namespace http
