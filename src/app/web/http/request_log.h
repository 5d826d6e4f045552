// The request log layer: one line per request, written when the rest of the
// chain has returned, followed by the request's private errors.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http/context.h"

namespace http {

/// The layer: notes the start time and path, runs the rest of the chain, then
/// writes the entry to the back end's destination in one write. A fatal error
/// leaving the chain skips the line.
void RequestLog(Context& c);

/// The client address of a request: X-Real-Ip trimmed, else the first entry of
/// X-Forwarded-For trimmed, else the peer's host:port.
std::string ClientAddress(const Request& req);

struct RequestLogEntry {
  std::tm end{};                            // Local time at the end of the request.
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client;
  std::string_view method;
  std::string_view path;                    // The path as it was when the request started.
  const std::vector<RequestError>* errors;  // Only kind private are listed; may be null.
};

/// The line (with its newline) and one "Error #NN: message" line per private
/// error. Control bytes in the client address, path and messages are written
/// as \xNN, so that a request cannot add lines of its own or send terminal
/// escapes to whoever reads the log.
std::string FormatRequestLog(const RequestLogEntry& e);

}  // namespace http
