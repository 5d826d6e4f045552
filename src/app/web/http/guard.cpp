#include "app/web/http/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace http {
namespace {

struct HostPort {
  std::string_view host;  // An IPv6 literal keeps its brackets.
  std::string_view port;  // "" when absent.
};

// Splits "name:port", "[v6]:port" or a bare host. Returns nullopt for text
// that is not a host with an optional decimal port.
std::optional<HostPort> splitHostPort(std::string_view s) {
  HostPort hp;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = s.substr(0, close + 1);
    rest = s.substr(close + 1);
  } else {
    size_t colon = s.find(':');
    hp.host = s.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  if (hp.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    hp.port = rest.substr(1);
    if (!std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  return hp;
}

bool isLoopbackName(std::string_view host) {
  return EqualFold(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

// The media type of a Content-Type value: before any parameter, trimmed.
std::string_view mediaType(std::string_view contentType) {
  return TrimBlanks(contentType.substr(0, contentType.find(';')));
}

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool originAllowed(std::string_view origin, const Request& req) {
  origin = TrimBlanks(origin);
  if (origin == "null") return EqualFold(mediaType(req.headers.Get("Content-Type")), "application/json");
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!validScheme(scheme)) return false;
  bool http = EqualFold(scheme, "http"), https = EqualFold(scheme, "https");
  if (!http && !https) return true;

  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  auto o = splitHostPort(authority);
  if (!o) return false;
  if (isLoopbackName(o->host)) return true;
  // The page was served by this very service under the name the client used:
  // the Host header's and, for an absolute-form target, its authority's too.
  std::string_view originPort = o->port.empty() ? (https ? "443" : "80") : o->port;
  auto sameHost = [&](std::string_view authority) {
    auto h = splitHostPort(authority);
    if (!h) return false;
    std::string_view hostPort = h->port.empty() ? "80" : h->port;
    return EqualFold(o->host, h->host) && originPort == hostPort;
  };
  if (auto authority = TargetAuthority(req.target); authority && !sameHost(*authority)) return false;
  return sameHost(TrimBlanks(req.headers.Get("Host")));
}

bool isForbiddenHost(std::string_view authority) {
  auto hp = splitHostPort(authority);
  return !hp || !isLoopbackName(hp->host);
}

}  // namespace

bool IsLoopbackAddress(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
    return (ntohl(a4.sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

util::Error CheckHost(const Request& req) {
  const util::Error forbidden{std::string(kErrForbiddenHost)};
  // A client may name the host in the target and something else in the Host
  // header; either could be what a proxy or the handler goes by.
  if (auto authority = TargetAuthority(req.target); authority && isForbiddenHost(*authority)) return forbidden;
  for (std::string_view value : req.headers.Values("Host")) {
    std::string_view host = TrimBlanks(value);
    if (!host.empty() && isForbiddenHost(host)) return forbidden;
  }
  return {};
}

util::Error CheckOrigin(const Request& req) {
  for (std::string_view origin : req.headers.Values("Origin")) {
    if (!originAllowed(origin, req)) return util::Error(std::string(kErrForbiddenOrigin));
  }
  return {};
}

}  // namespace http
