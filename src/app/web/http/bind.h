// Binding a JSON request body to a record's fields.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/util/error.h"

namespace http {

/// One field of a record to fill: its JSON member name (matched without
/// regard to ASCII letter case) and where the value goes.
struct BindField {
  std::string_view name;
  std::variant<std::vector<std::string>*, std::string*, int64_t*, bool*> target;
};

/// Decodes one JSON value from the start of `body` into `fields`; anything
/// after that value is ignored. The value must be an object or null; members
/// with no field are ignored; a missing member or a null value leaves its
/// field unchanged. Invalid UTF-8 in texts becomes U+FFFD. Returns the
/// decoding error: kErrEOF for a body with no value, kErrUnexpectedEOF for a
/// value cut short, otherwise the parser's or a type-mismatch message.
[[nodiscard]] util::Error DecodeJson(std::string_view body, std::span<const BindField> fields);

inline constexpr std::string_view kErrEOF = "EOF";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";

}  // namespace http
