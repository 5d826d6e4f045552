// Checks that keep requests from other sites and other host names away from
// the service. It changes the user's files on request, so only the user's own
// client may reach it:
// - the Host check defeats DNS rebinding (a hostile name resolved to our
//   loopback address): while listening on loopback, only loopback names pass;
// - the Origin check defeats cross-site requests from web pages, which carry
//   the page's origin;
// - neither stops another account on the same machine, which can speak
//   plain HTTP to loopback: the server refuses its connections (peer.h)
//   and marks their requests, which the engine answers with 403.
#pragma once

#include <sys/socket.h>

#include <string_view>

#include "app/util/error.h"
#include "app/web/http/request.h"

namespace http {

inline constexpr std::string_view kErrForbiddenHost = "forbidden host";
inline constexpr std::string_view kErrForbiddenOrigin = "forbidden origin";
/// The reply body (plain text) to a connection from another local account.
inline constexpr std::string_view kErrOtherAccount = "forbidden: connection from another account";

/// Returns true iff `addr` (IPv4 or IPv6) is a loopback address: 127.0.0.0/8,
/// ::1, or 127.0.0.0/8 mapped into IPv6. While every address the server
/// listens on is loopback the Host check applies.
bool IsLoopbackAddress(const sockaddr_storage& addr);

/// Returns kErrForbiddenHost unless the request has no Host header, an empty
/// one, or only ones naming localhost, 127.0.0.1 or [::1] with any port; an
/// absolute-form target ("http://host/path") must name one of those too.
[[nodiscard]] util::Error CheckHost(const Request& req);

/// Returns kErrForbiddenOrigin unless every Origin header of the request is:
/// http(s) with host localhost, 127.0.0.1 or [::1]; http(s) with the host and
/// port of the Host header (and of an absolute-form target's authority, when
/// the target has that form); any other scheme ("file://", "app://"); or the
/// opaque "null" on a request whose Content-Type media type is exactly
/// application/json (a page cannot send that cross-site without a CORS
/// preflight, which this service never grants). No Origin passes.
[[nodiscard]] util::Error CheckOrigin(const Request& req);

}  // namespace http
