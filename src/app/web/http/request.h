// The request as handlers see it: plain values, no network types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/web/http/headers.h"

namespace http {

struct Request {
  std::string method;      // As sent, e.g. "GET".
  std::string target;      // The request target as sent.
  std::string path;        // The target's path with percent escapes resolved; routes match this.
  std::string rawQuery;    // The text after '?', without it; "" when there is none.
  Headers headers;         // The request's header fields.
  std::string body;        // The whole body (bodies are read before the handler runs).
  std::string remoteAddr;  // The peer as host:port; an IPv6 host in square brackets.
  int localPort = 0;       // The port the connection came in on; 0 when unknown (no page origin is then own).
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1.
  bool otherAccount = false;  // The connection is not the service's own account's (see peer.h): refused.
};

/// Splits an origin-form ("/p?q") or absolute-form ("http://h/p?q") target
/// into its decoded path and raw query. Returns false iff the target is
/// malformed (no leading slash, a bad percent escape).
bool ParseTarget(std::string_view target, std::string* path, std::string* rawQuery);

/// The authority ("host:port") of an absolute-form target ("http://h:p/x?q"):
/// an origin server takes it, not the Host header, as the host the request
/// is for (RFC 9112 §3.2.2). nullopt for any other form of target.
std::optional<std::string_view> TargetAuthority(std::string_view target);

/// `path` with the bytes that may not appear in a URL path percent-escaped.
std::string EscapePath(std::string_view path);

}  // namespace http
