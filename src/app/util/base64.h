#pragma once

#include <string>
#include <string_view>

namespace util {

/// Base64 with the URL- and file-name-safe alphabet ("-" and "_"), padded with "=".
std::string Base64URLEncode(std::string_view bytes);

/// Decodes padded URL-safe Base64 into *out. Returns false (and leaves *out
/// unspecified) for any text Base64URLEncode cannot have produced.
bool Base64URLDecode(std::string_view text, std::string* out);

}  // namespace util
