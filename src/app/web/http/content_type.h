// Media types of replies: from a file name's extension, or sniffed from content.
#pragma once

#include <string_view>

namespace http {

/// The media type registered for the extension of `path` (".png" gives
/// "image/png", ".jpg" and ".jpeg" give "image/jpeg", letter case ignored),
/// or "" when the extension is missing or not known.
std::string_view TypeByExtension(std::string_view path);

/// The media type of `data` judged from at most its first 512 bytes, in the
/// manner of the WHATWG sniffing rules: markup, PDF, common image and archive
/// signatures, then "text/plain; charset=utf-8" for data without binary
/// bytes, else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

/// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

}  // namespace http
