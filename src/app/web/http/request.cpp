#include "app/web/http/request.h"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace http {
namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool ParseTarget(std::string_view target, std::string* path, std::string* rawQuery) {
  std::string_view rest = target;
  size_t q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  rest = rest.substr(0, q);
  if (startsWithFold(rest, "http://") || startsWithFold(rest, "https://")) {
    rest.remove_prefix(rest.find("://") + 3);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else if (rest == "*") {
    path->assign("*");
    rawQuery->assign(query);
    return true;
  }
  if (rest.empty() || rest.front() != '/') return false;
  // Any byte the request parser let through is taken as it is; only a
  // malformed escape is refused. '+' stays itself in a path.
  if (rest.find('%') == std::string_view::npos) {
    path->assign(rest);  // nothing to decode: the usual case, without the decoder's pass
  } else if (auto escaped = boost::urls::make_pct_string_view(rest)) {
    *path = escaped->decode();
  } else {
    return false;
  }
  rawQuery->assign(query);
  return true;
}

std::optional<std::string_view> TargetAuthority(std::string_view target) {
  if (!startsWithFold(target, "http://") && !startsWithFold(target, "https://")) return std::nullopt;
  std::string_view rest = target.substr(target.find("://") + 3);
  return rest.substr(0, rest.find_first_of("/?"));
}

std::string EscapePath(std::string_view path) {
  // RFC 3986's unreserved characters and the sub-delimiters a path keeps.
  static constexpr boost::urls::grammar::lut_chars kKept = boost::urls::unreserved_chars + "$&+,/:;=@";
  return boost::urls::encode(path, kKept);
}

}  // namespace http
