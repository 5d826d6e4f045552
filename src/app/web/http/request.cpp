/*
 * Converts between a request target as sent and the decoded path used for routing. ParseTarget
 * drops the scheme and authority of an absolute-form target, decodes the path and hands the query
 * back still escaped, while EscapePath turns path bytes back into URL text. The functions share no
 * state.
 */
#include "app/web/http/request.h"

#include "app/util/strings.h"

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
  // The query is cut off before the path is decoded, so an escaped question mark stays in the
  // path: /a%3Fb?c=1 gives path /a?b and query c=1.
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
  path->clear();
  path->reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path->push_back(rest[i]);
      continue;
    }
    // An escape needs two characters after the percent sign: in /a%4 the size is 4 and i is 2, so
    // 4 >= 4 refuses it.
    if (i + 2 >= rest.size()) return false;
    int hi = util::HexDigitValue(rest[i + 1]), lo = util::HexDigitValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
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
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Where char is signed, a byte such as 0xC3 would be negative without this cast and index kHex
    // out of bounds.
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace http
