#include "app/web/http/query.h"

#include <boost/url/pct_string_view.hpp>

namespace http {
namespace {

// `in` with its percent escapes resolved and '+' read as a space, as a form
// encodes them. Returns false iff an escape is malformed.
bool decode(std::string_view in, std::string* out) {
  auto escaped = boost::urls::make_pct_string_view(in);
  if (!escaped) return false;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  *out = escaped->decode(opts);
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
