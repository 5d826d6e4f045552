// The HTTP server: its Engine served over TCP, HTTP/1.1 with keep-alive, one
// thread per connection served (connections refused share one).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/util/error.h"
#include "app/web/http/engine.h"
#include "app/web/http/settings.h"

namespace http {

/// Limits on what one client may make the server hold.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;       // larger: 431, connection closed
inline constexpr uint64_t kMaxBodyBytes = 64 * 1024 * 1024;  // larger: 413, connection closed

class Server {
 public:
  Server() = default;

  /// The routes and layers served. REQUIRES: changed only before ListenAndServe.
  Engine& Routes() { return engine_; }

  /// Listens on `host` and `port`, then serves until accepting fails, and
  /// returns that failure (a port out of range, an address in use...).
  /// "localhost" listens on 127.0.0.1 and also on ::1 where the machine has
  /// it; "" on every interface; any other value on that address only ("::"
  /// takes IPv4 connections too). The Host check lets through the names
  /// HostNamesFor (guard.h) gives for the addresses bound, and `host`.
  ///
  /// Each connection that passes the peer check (below) gets a thread of its
  /// own, MaxConnections() at most at once: beyond that a new one gets 503
  /// with Retry-After, written without waiting, and is closed. A request whose header does
  /// not arrive within IoTimeout(), a connection idle that long between
  /// requests, a body that does not arrive in full within IoTimeout() of its
  /// head, and a reply write that makes no progress for that long end the
  /// connection. An HTTP/1.1 request without a Host header, and any request
  /// with more than one, gets 400. A body that would take the bodies all
  /// connections hold at once past BodyBudget() gets 503 with Retry-After,
  /// and its connection is closed. A connection the process lacks the
  /// descriptors (or memory) to serve is closed alone; accepting pauses
  /// briefly while no descriptor is left.
  ///
  /// While the peer check is on (SetPeerCheck), each connection is judged
  /// when it is accepted, before it gets a thread (JudgePeer in peer.h):
  /// nothing on the accepting thread waits, a connection that needs a call
  /// that may (JudgePeerNow says kPending) is judged on one shared checker
  /// thread. A refused connection goes to one shared refusal thread, which
  /// waits at most a second for its request head, answers 403 with the text
  /// kErrOtherAccount (a head that came passes the layers, so the request
  /// log lists it, but no route), shuts the connection down and closes it;
  /// refused connections do not count against MaxConnections(). Before
  /// accepting, the lookup is tried once on a connection to the first
  /// address bound; when it does not work, returns that failure (starting
  /// with kErrPeerLookup) without serving.
  util::Error ListenAndServe(const std::string& host, int64_t port);

  /// Turns the peer check on (the default) or off. REQUIRES: called before
  /// ListenAndServe.
  void SetPeerCheck(bool on) { peerCheck_ = on; }

  /// Makes ListenAndServe close its listening sockets and return success;
  /// connections already accepted go on. Callable from any thread, once
  /// ListenAndServe runs or before.
  void StopAccepting();

 private:
  Engine engine_;
  bool peerCheck_ = true;  // Constant once ListenAndServe runs.
  std::atomic<int> connections_{0};  // Connections being served, each on its thread (the cap counts these).
  std::atomic<bool> stopRequested_{false};
  std::atomic<int> wakeFd_{-1};  // write end of ListenAndServe's wake-up pipe
};

/// Serves `bytes` as a connection from `remote` (host:port) would that
/// received exactly these bytes and then the peer's end of stream: the same
/// parser, limits, refusals and checks before routing, then `engine`; replies
/// go to `out`. `localPort` stands for the port the connection came in on.
/// Stops where the connection would close. No socket, no time limits and no
/// body budget: for tests and fuzzing of the request path.
void ServeBytes(const Engine& engine, std::string_view bytes, const std::string& remote, ResponseWriter* out,
                int localPort = 8080);

}  // namespace http
