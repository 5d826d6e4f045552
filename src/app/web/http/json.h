// A small JSON value for replies and events, and its compact writer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace http {

/// A JSON value: null, boolean, signed 64-bit integer, text, array or object.
/// Objects are maps, so members are written in ascending byte order of their
/// names whatever the order in which they were set.
class Json {
 public:
  using Array = std::vector<Json>;
  // libstdc++ allows a map whose mapped type is still incomplete here.
  using Object = std::map<std::string, Json>;
  enum class Kind { kNull, kBool, kInt, kString, kArray, kObject };

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Json(T n) : kind_(Kind::kInt), int_(static_cast<int64_t>(n)) {}
  Json(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}
  Json(std::string_view s) : kind_(Kind::kString), string_(s) {}
  Json(const char* s) : kind_(Kind::kString), string_(s) {}
  Json(Array a) : kind_(Kind::kArray), array_(std::move(a)) {}
  Json(Object o) : kind_(Kind::kObject), object_(std::move(o)) {}

  Kind kind() const { return kind_; }

  /// Appends the compact JSON text of this value to `out` (no newline).
  void WriteTo(std::string& out) const;
  /// The compact JSON text of this value (no newline).
  std::string Dump() const;

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;      // The number, or 0/1 for a boolean.
  std::string string_;   // Meaningful iff kind_ == kString.
  Array array_;          // Meaningful iff kind_ == kArray.
  Object object_;        // Meaningful iff kind_ == kObject.
};

/// Appends `s` as a JSON string literal: quotes and backslashes escaped,
/// control characters as \n, \r, \t, \b, \f or \u00XX, <, > and & as \u003c,
/// \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte
/// that is not part of valid UTF-8 as \ufffd.
void WriteJsonString(std::string& out, std::string_view s);

}  // namespace http
