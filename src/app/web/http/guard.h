// Checks that keep requests from other sites, other host names and other
// pages away from the service. It changes the user's files on request, so
// only the user's own clients may reach it:
// - the Host check defeats DNS rebinding (a hostile name resolved to one of
//   our addresses): only names this machine answers to pass;
// - the Origin check defeats requests from web pages, which carry the page's
//   origin: only the service's own page, a desktop application's window
//   (file://) and the origins the owner names are trusted. Every other page
//   is refused, even one served from another port of this machine, since any
//   account (or any hole in another local web server) can serve one;
// - a POST that carries an Origin must have a JSON body, which a browser
//   sends cross-origin only after a CORS preflight this service never grants;
// - fetch metadata (Sec-Fetch-Site) refuses what a browser sends on another
//   site's behalf without an Origin: image loads, navigations to the API;
// - none of these stops another account on the same machine, which can
//   speak plain HTTP to loopback: the server refuses its connections
//   (peer.h) and marks their requests, which the engine answers with 403.
#pragma once

#include <sys/socket.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"
#include "app/web/http/request.h"

namespace http {

inline constexpr std::string_view kErrForbiddenHost = "forbidden host";
inline constexpr std::string_view kErrForbiddenOrigin = "forbidden origin";
/// The reply body (plain text) to a connection from another local account.
inline constexpr std::string_view kErrOtherAccount = "forbidden: connection from another account";

/// Returns true iff `addr` (IPv4 or IPv6) is a loopback address: 127.0.0.0/8,
/// ::1, or 127.0.0.0/8 mapped into IPv6.
bool IsLoopbackAddress(const sockaddr_storage& addr);

/// The origin decision on one request.
struct OriginVerdict {
  util::Error err;       // kErrForbiddenOrigin when refused.
  bool trusted = false;  // Every Origin is a trusted one (not "null"); false without Origin.
  bool own = false;      // ...and each is the service's own page's (same origin as the request).
  std::string origin;    // The trusted origin, as the request gave it (for Access-Control-Allow-Origin).
};

/// The request checks and what they let through. Loopback names only until
/// told more. Constant once the server serves.
class Guard {
 public:
  Guard();

  /// Lets Host name `name` through: a DNS name (letter case ignored), an
  /// IPv4 literal, or an IPv6 literal with or without brackets.
  void AllowHostName(std::string_view name);
  /// Trusts `origin`, as ParseOrigin returned it.
  void AllowOrigin(std::string origin);

  /// Returns kErrForbiddenHost unless every Host header and the authority of
  /// an absolute-form target ("http://host/path") name an allowed host (any
  /// port). No Host header, or an empty one, passes (HTTP/1.0).
  [[nodiscard]] util::Error CheckHost(const Request& req) const;

  /// Every Origin header of the request must be one of:
  /// - "http://" + the Host header's authority (and an absolute-form target's
  ///   too), whose host the Host check allows and whose port (80 when absent)
  ///   is the one the connection came in on: the service's own page;
  /// - "file://" (a desktop application's window) or an AllowOrigin origin;
  /// - "null" on a request whose Content-Type media type is application/json.
  /// And a POST that carries any Origin must have the media type
  /// application/json. Otherwise the verdict carries kErrForbiddenOrigin.
  /// No Origin at all passes, untrusted.
  OriginVerdict CheckOrigin(const Request& req) const;

  /// Returns kErrForbiddenOrigin iff a Sec-Fetch-Site header says the
  /// browser sends the request for another origin (anything but
  /// "same-origin" and "none"), unless `trusted` (the verdict of CheckOrigin)
  /// or it is a GET navigation of a document to "/" (opening the page from a
  /// link elsewhere).
  [[nodiscard]] util::Error CheckFetchMetadata(const Request& req, bool trusted) const;

  /// Returns true iff the Host check lets host `host` (no port; an IPv6
  /// literal in brackets) through.
  bool HostAllowed(std::string_view host) const;

 private:
  bool ownOrigin(std::string_view origin, const Request& req) const;

  std::set<std::string> hosts_;    // Lower case; IPv6 in brackets, in the form inet_ntop gives.
  std::set<std::string> origins_;  // As ParseOrigin returned them.
};

/// Parses an origin the owner trusts: exactly scheme://host[:port], with no
/// path, query, user, wildcard or blank; "null" is refused. On success stores
/// it in `*origin` in the form a browser sends (scheme and host in lower
/// case, no default port for http and https) and returns "", else returns
/// what is wrong.
std::string ParseOrigin(std::string_view text, std::string* origin);

/// The host names a service listening on `bound` answers to, besides the
/// loopback names: each address bound (every address of the machine for a
/// wildcard one, as getifaddrs lists them) and, unless every one is
/// loopback, gethostname()'s name and that name + ".local".
std::vector<std::string> HostNamesFor(const std::vector<sockaddr_storage>& bound);

}  // namespace http
