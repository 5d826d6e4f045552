// The event hub: pushes a JSON event to every connected WebSocket client when
// a compression starts, succeeds or fails.
//
// Threads: each client's connection keeps its request thread, which alone
// reads and writes its socket; the broadcaster thread hands each connection
// the encoded events by posting them to that thread; the compression jobs
// call Broadcast through the task manager's hooks and never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "app/util/error.h"
#include "app/web/http/bind.h"
#include "app/web/http/context.h"

namespace task {
class TaskManager;
}

namespace web {

/// A compression event: member name -> text or signed 64-bit number.
using Event = std::map<std::string, std::variant<std::string, int64_t>>;

/// Limits on what one client may make the service hold for it.
inline constexpr uint64_t kMaxClientMessageBytes = 1 << 20;  // larger: close 1009
inline constexpr size_t kMaxWaitingFrames = 1024;            // more: the client is dropped
inline constexpr int kSendStallSeconds = 10;                 // no send progress that long: dropped

/// Wait results that are not a network error's own text. The first two are
/// the texts of success and of the end of a stream everywhere else too.
inline constexpr std::string_view kNoError = util::kNil;
inline constexpr std::string_view kEndOfStream = http::kErrEOF;
inline constexpr std::string_view kErrSendQueueFull = "send queue full";
inline constexpr std::string_view kErrSendStalled = "send stalled";

/// Sets the hub up, once at start-up, after the task manager exists and
/// before the server is built: starts the broadcaster on a thread of its own
/// and installs the three hooks on `manager`.
void InitEventHub(task::TaskManager& manager);

/// GET /ws. Checks the upgrade request (see CheckHandshake in ws_protocol.h)
/// and writes any refusal straight onto the connection; otherwise switches
/// protocols and serves the client until its connection ends:
/// - the client is registered ("+++ <peer>") and receives every event
///   broadcast from then on, in the order Broadcast was called;
/// - pings are answered with pongs carrying the same payload, pongs ignored;
/// - the wait ends ("!!! <result>") with kNoError on the first data message,
///   kEndOfStream on a close frame (answered with one) or when the peer
///   closes, a close 1002 on a protocol violation (kEndOfStream for an
///   unmasked frame), a close 1009 on a message over kMaxClientMessageBytes,
///   or a network error's text;
/// - a client for which more than kMaxWaitingFrames frames wait, or whose
///   sends make no progress for kSendStallSeconds, is dropped
///   (kErrSendQueueFull, kErrSendStalled) without delaying the others;
/// - then it is removed ("xxx <peer>") and the connection closed.
/// The request log shows status 200 whatever the outcome.
void WebSocketAPI(http::Context& c);

/// Ends every client's connection with a close frame carrying `code` (1001,
/// going away, at shutdown) and waits until each is closed, at most
/// `timeout`. Clients that connect meanwhile are not waited for.
void CloseAllClients(uint16_t code, std::chrono::milliseconds timeout);

/// Logs "~~> map[...]" and queues `event` for every registered client.
/// Never blocks on clients; callable from any thread.
void Broadcast(Event event);

/// The event as one JSON object, members in ascending name order, no newline.
std::string EventJSON(const Event& event);
/// The event as the log shows it: "map[name:value name:value]".
std::string EventText(const Event& event);

}  // namespace web
