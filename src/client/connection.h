// The client's way to the service: plain HTTP requests and the event
// WebSocket. The only part of the client that touches the network.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/util/error.h"

namespace client {

/// Prefix of every error of a request or WebSocket that could not reach the
/// service (name resolution, connection refused, connect time-out).
inline constexpr std::string_view kErrUnreachable = "cannot reach the service";
/// The error of a request abandoned because its stop flag was set.
inline constexpr std::string_view kErrInterrupted = "interrupted";

/// Where the service listens.
struct Endpoint {
  std::string host;  // name or address, IPv6 without brackets
  std::string port;  // decimal
  std::string url;   // the URL as given, for messages
};

/// Parses "http://HOST[:PORT][/]", "HOST[:PORT]" or "[V6]:PORT" (port 8080
/// when absent) into *out. Returns an error naming what is wrong otherwise.
[[nodiscard]] util::Error ParseEndpoint(std::string_view url, Endpoint* out);

/// An HTTP reply: its status and body.
struct Reply {
  int status = 0;
  std::string body;
};

/// Sends one request (a JSON body when `body` is not empty) on a connection
/// of its own and reads the whole reply into *reply. Waits as long as the
/// service takes to answer, unless `stop` is set and becomes true, which
/// abandons the request with kErrInterrupted. A failed connection gives an
/// error starting with kErrUnreachable; other failures the step's error.
[[nodiscard]] util::Error Fetch(const Endpoint& endpoint, std::string_view method, std::string_view target,
                                std::string_view body, Reply* reply, const std::atomic<bool>* stop = nullptr);

/// The service's event WebSocket (/ws), read on a thread of its own so that
/// the service never waits for this client while it is busy with requests.
class EventStream {
 public:
  EventStream();
  /// Closes the WebSocket if it is open.
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  /// Connects and completes the WebSocket handshake; from its return on,
  /// every event the service raises is kept until Next takes it. Errors as
  /// for Fetch.
  [[nodiscard]] util::Error Open(const Endpoint& endpoint);

  enum class Wait { kFrame, kTimeout, kClosed };
  /// Takes the oldest event not taken yet into *frame, waiting at most
  /// `timeout` for one. kClosed once the connection has ended and every
  /// event it brought has been taken.
  Wait Next(std::chrono::milliseconds timeout, std::string* frame);

  /// Sends a close frame and waits (briefly) for the connection to end.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;  // Non-null for the life of the object.
};

}  // namespace client
