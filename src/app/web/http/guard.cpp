/*
 * Decides whether a request may reach a handler, judging by its Host, Origin and Sec-Fetch
 * headers. Hosts are compared in one canonical spelling, which AllowHostName applies when it
 * stores a name and HostAllowed when it looks one up. CheckOrigin builds on the host list through
 * ownOrigin, and its trusted flag is then an input to CheckFetchMetadata, so the origin has to be
 * judged first. ParseOrigin and HostNamesFor produce normalized origins and the names of the bound
 * addresses, in forms the two lists can hold.
 */
#include "app/web/http/guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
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
    // A second colon lands in the port and fails here, so an IPv6 address needs its brackets:
    // "fe80::1" would leave ":1" as the port. "localhost:" passes, with an empty port.
    if (!std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  return hp;
}

// The port number of `port` (decimal digits, "" for `dflt`), or -1 when it is
// out of range.
int portNumber(std::string_view port, int dflt) {
  if (port.empty()) return dflt;
  // Five digits reach at most 99999, so the sum cannot overflow; "00080" still reads as 80.
  if (port.size() > 5) return -1;
  int n = 0;
  for (char c : port) n = n * 10 + (c - '0');
  return n >= 1 && n <= 65535 ? n : -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A host as the Host check compares it: names in lower case, IPv6 literals
// in brackets in inet_ntop's form (so "[0:0::1]" is "[::1]").
std::string canonicalHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inside(host.substr(1, host.size() - 2));
    in6_addr a6{};
    char text[INET6_ADDRSTRLEN];
    // Text that inet_pton rejects, such as "[fe80::1%eth0]" with its zone, falls through and is
    // only put in lower case.
    if (inet_pton(AF_INET6, inside.c_str(), &a6) == 1 && inet_ntop(AF_INET6, &a6, text, sizeof text) != nullptr) {
      return "[" + std::string(text) + "]";
    }
  }
  return lower(host);
}

// The media type of a Content-Type value: before any parameter, trimmed.
std::string_view mediaType(std::string_view contentType) {
  return TrimBlanks(contentType.substr(0, contentType.find(';')));
}

bool isJson(const Request& req) { return EqualFold(mediaType(req.headers.Get("Content-Type")), "application/json"); }

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// The literal address of `a` (IPv6 in brackets, IPv4-mapped as IPv4), or ""
// for another family.
std::string addressText(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN];
  if (a == nullptr) return "";
  if (a->sa_family == AF_INET) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(a);
    return inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text) ? std::string(text) : "";
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      return inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text) ? std::string(text) : "";
    }
    return inet_ntop(AF_INET6, &a6, text, sizeof text) ? "[" + std::string(text) + "]" : "";
  }
  return "";
}

bool isWildcard(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  if (a.ss_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a6);
  }
  return false;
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

Guard::Guard() : hosts_{"localhost", "127.0.0.1", "[::1]"} {}

void Guard::AllowHostName(std::string_view name) {
  if (name.empty()) return;
  // A colon without a leading bracket is taken for a bare IPv6 address, so "::1" is stored as
  // "[::1]", the way a Host header writes it. Names must therefore come without a port.
  if (name.find(':') != std::string_view::npos && name.front() != '[') {
    hosts_.insert(canonicalHost("[" + std::string(name) + "]"));
  } else {
    hosts_.insert(canonicalHost(name));
  }
}

// Kept as given, and CheckOrigin compares the whole text, ignoring only case. An entry ending in
// ":443" would not match an https Origin that omits the port; ParseOrigin yields the form without
// it.
void Guard::AllowOrigin(std::string origin) { origins_.insert(std::move(origin)); }

bool Guard::HostAllowed(std::string_view host) const { return hosts_.count(canonicalHost(host)) != 0; }

util::Error Guard::CheckHost(const Request& req) const {
  const util::Error forbidden{std::string(kErrForbiddenHost)};
  auto allowed = [&](std::string_view authority) {
    // The port must be well formed but is not compared, so "localhost:9" passes just as
    // "localhost" does.
    auto hp = splitHostPort(authority);
    return hp && HostAllowed(hp->host);
  };
  // A client may name the host in the target and something else in the Host
  // header; either could be what a proxy or the handler goes by.
  if (auto authority = TargetAuthority(req.target); authority && !allowed(*authority)) return forbidden;
  // Each Host value has to pass, not just the first. Blank values are skipped, and a request
  // without the header passes this loop.
  for (std::string_view value : req.headers.Values("Host")) {
    std::string_view host = TrimBlanks(value);
    if (!host.empty() && !allowed(host)) return forbidden;
  }
  return {};
}

bool Guard::ownOrigin(std::string_view origin, const Request& req) const {
  constexpr std::string_view kHttp = "http://";
  if (origin.size() <= kHttp.size() || !EqualFold(origin.substr(0, kHttp.size()), kHttp)) return false;
  auto o = splitHostPort(origin.substr(kHttp.size()));
  if (!o || !HostAllowed(o->host)) return false;
  const int port = portNumber(o->port, 80);
  if (port < 0 || port != req.localPort) return false;
  // The page was served by this very service under the name the client used:
  // the Host header's and, for an absolute-form target, its authority's too.
  auto same = [&](std::string_view authority) {
    auto h = splitHostPort(authority);
    return h && canonicalHost(h->host) == canonicalHost(o->host) && portNumber(h->port, 80) == port;
  };
  if (auto authority = TargetAuthority(req.target); authority && !same(*authority)) return false;
  // With two Host headers it would be unclear which name the client used, so exactly one is
  // required.
  std::vector<std::string_view> hosts = req.headers.Values("Host");
  return hosts.size() == 1 && same(TrimBlanks(hosts.front()));
}

// Every Origin value must be acceptable; a single bad one refuses the request. Without the header
// the verdict is returned as constructed, and the fetch metadata is what remains to judge by.
OriginVerdict Guard::CheckOrigin(const Request& req) const {
  OriginVerdict v;
  std::vector<std::string_view> values = req.headers.Values("Origin");
  if (values.empty()) return v;
  auto refuse = [] {
    OriginVerdict r;
    r.err = util::Error(std::string(kErrForbiddenOrigin));
    return r;
  };
  const bool json = isJson(req);
  bool trusted = true, own = true;
  for (std::string_view value : values) {
    std::string_view origin = TrimBlanks(value);
    // An opaque origin passes only with a JSON content type, and even then it costs the request
    // its trust: no error is set, but the origin is cleared at the end and checkRequest adds no
    // cross-origin headers.
    if (origin == "null") {
      if (!json) return refuse();
      trusted = own = false;
      continue;
    }
    if (ownOrigin(origin, req)) {
      v.origin = origin;
      continue;
    }
    bool named = EqualFold(origin, "file://") || std::any_of(origins_.begin(), origins_.end(), [&](const std::string& o) {
                   return EqualFold(o, origin);
                 });
    if (!named) return refuse();
    own = false;
    v.origin = origin;
  }
  // A browser sends a cross-origin POST without asking first only with a
  // form's media types (text/plain included); JSON needs a preflight.
  if (req.method == "POST" && !json) return refuse();
  v.trusted = trusted;
  v.own = trusted && own;
  if (!trusted) v.origin.clear();
  return v;
}

// Counts any value but "same-origin" and "none" as foreign, "same-site" included; a request
// without the header is not foreign. A trusted origin overrides a foreign value.
util::Error Guard::CheckFetchMetadata(const Request& req, bool trusted) const {
  bool foreign = false;
  for (std::string_view site : req.headers.Values("Sec-Fetch-Site")) {
    site = TrimBlanks(site);
    if (!EqualFold(site, "same-origin") && !EqualFold(site, "none")) foreign = true;
  }
  if (!foreign || trusted) return {};
  // A link to the service on another page opens the page itself, nothing else.
  if ((req.method == "GET" || req.method == "HEAD") && req.path == "/" &&
      EqualFold(TrimBlanks(req.headers.Get("Sec-Fetch-Mode")), "navigate") &&
      EqualFold(TrimBlanks(req.headers.Get("Sec-Fetch-Dest")), "document")) {
    return {};
  }
  return util::Error(std::string(kErrForbiddenOrigin));
}

std::string ParseOrigin(std::string_view text, std::string* origin) {
  if (text == "null") return "the opaque origin null cannot be trusted";
  if (std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f;
      })) {
    return "an origin has no blanks or control characters";
  }
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || !validScheme(text.substr(0, sep))) {
    return "want scheme://host[:port]";
  }
  const std::string scheme = lower(text.substr(0, sep));
  std::string_view authority = text.substr(sep + 3);
  // Tested ahead of the split, which would report "a.example:80/x" only as malformed.
  if (authority.find_first_of("/?#") != std::string_view::npos) return "an origin has no path, query or fragment";
  if (authority.find('*') != std::string_view::npos) return "an origin has no wildcard";
  if (authority.find('@') != std::string_view::npos) return "an origin has no user name";
  auto hp = splitHostPort(authority);
  if (!hp) return "want scheme://host[:port]";
  std::string host;
  if (hp->host.front() == '[') {
    in6_addr a6{};
    if (hp->host.back() != ']' ||
        inet_pton(AF_INET6, std::string(hp->host.substr(1, hp->host.size() - 2)).c_str(), &a6) != 1) {
      return "not an IPv6 address: " + std::string(hp->host);
    }
    host = canonicalHost(hp->host);
  } else {
    if (!std::all_of(hp->host.begin(), hp->host.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
        })) {
      return "not a host name: " + std::string(hp->host);
    }
    host = lower(hp->host);
  }
  std::string port;
  if (!hp->port.empty() || authority.back() == ':') {
    const int n = portNumber(hp->port, -1);
    if (n < 0) return "not a port: " + std::string(hp->port);
    const bool defaultPort = (scheme == "http" && n == 80) || (scheme == "https" && n == 443);
    if (!defaultPort) port = ":" + std::to_string(n);
  }
  *origin = scheme + "://" + host + port;
  return "";
}

std::vector<std::string> HostNamesFor(const std::vector<sockaddr_storage>& bound) {
  std::vector<std::string> names;
  bool loopbackOnly = true, wildcard = false;
  for (const sockaddr_storage& a : bound) {
    loopbackOnly = loopbackOnly && IsLoopbackAddress(a);
    if (isWildcard(a)) {
      wildcard = true;
    } else if (std::string text = addressText(reinterpret_cast<const sockaddr*>(&a)); !text.empty()) {
      names.push_back(text);
    }
  }
  if (wildcard) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface may have a null ifa_addr or a link-layer address; addressText gives "" for
        // both, so they are skipped.
        if (std::string text = addressText(i->ifa_addr); !text.empty()) names.push_back(text);
      }
      ::freeifaddrs(list);
    }
  }
  if (!loopbackOnly) {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
      names.emplace_back(host);
      names.push_back(std::string(host) + ".local");
    }
  }
  return names;
}

}  // namespace http
