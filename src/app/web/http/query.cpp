/*
 * Splits a query at '&', then each pair at its first '=', and decodes the halves only afterwards,
 * so an escaped %26 or %3D stays inside its name or value. Parsed pairs keep their order and
 * duplicates, which is why Get's front-to-back scan yields the first match.
 */
#include "app/web/http/query.h"

#include "app/util/strings.h"

namespace http {
namespace {

bool decode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out->push_back(' ');
    } else if (in[i] != '%') {
      out->push_back(in[i]);
    } else {
      // Both digits must be present: "%4" stops here since 0 + 2 >= 2, while "%41" goes on to 4 *
      // 16 + 1 = 65, 'A'.
      if (i + 2 >= in.size()) return false;
      const int hi = util::HexDigitValue(in[i + 1]), lo = util::HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return true;
}

}  // namespace

bool Query::Parse(std::string_view raw) {
  params_.clear();
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name, value;
    if (!decode(pair.substr(0, eq), &name) ||
        (eq != std::string_view::npos && !decode(pair.substr(eq + 1), &value))) {
      params_.clear();
      return false;
    }
    params_.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

std::optional<std::string_view> Query::Get(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    // The view points into params_, so the next Parse invalidates it.
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace http
