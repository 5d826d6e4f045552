// Lexical path helpers: slash-separated, no file-system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace util {

/// Returns the shortest path equivalent to `path` by purely lexical processing:
/// runs of slashes become one, "." elements go, "x/.." pairs go, ".." at the
/// root of an absolute path goes, a trailing slash goes; "" becomes ".".
std::string CleanPath(std::string_view path);

/// Joins the non-empty elements with "/" and cleans the result; returns ""
/// when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

/// The directory part of `path` (everything before its last element), cleaned;
/// "." when there is no directory part.
std::string DirName(std::string_view path);

/// The last element of `path` ("." for "" and "/" for a root).
std::string BaseName(std::string_view path);

}  // namespace util
