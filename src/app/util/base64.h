#pragma once

#include <string>
#include <string_view>

namespace util {

/// Base64 with the URL- and file-name-safe alphabet ("-" and "_"), padded with "=".
std::string Base64URLEncode(std::string_view bytes);

}  // namespace util
