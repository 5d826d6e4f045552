// HTTP dates (RFC 9110 IMF-fixdate), as in Date and Last-Modified headers.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

/// `t` as "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::time_t t);

/// Parses an IMF-fixdate, or the obsolete RFC 850 and asctime forms. Returns
/// nullopt when `s` is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view s);

}  // namespace http
