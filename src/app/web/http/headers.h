// A list of HTTP header fields with case-insensitive names, in arrival order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::beast::http {
template <class Allocator>
class basic_fields;
}

namespace http {

/// Beast's field list (boost/beast/http/fields.hpp), named without including it.
using BeastFields = boost::beast::http::basic_fields<std::allocator<char>>;

/// Header fields as name/value pairs. Names compare without regard to ASCII
/// letter case; a name may occur more than once. The fields live in Beast's
/// field list, which the parser fills and the serializer writes; the handlers
/// see only these plain functions, so that they need not compile Beast.
class Headers {
 public:
  Headers();
  ~Headers();
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other);
  Headers& operator=(Headers&& other) noexcept;

  /// The value of the first field named `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  /// Returns true iff a field named `name` is present (even with an empty value).
  bool Has(std::string_view name) const;
  /// Every value of the fields named `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  /// Replaces every field named `name` by one field with `value`, where the
  /// first of them was (last when there was none).
  void Set(std::string_view name, std::string_view value);
  /// Appends a field, keeping existing ones of the same name.
  void Add(std::string_view name, std::string_view value);
  /// Removes every field named `name`.
  void Del(std::string_view name);
  void Clear();

  /// The fields themselves, for the translation units that include Beast.
  BeastFields& Fields() { return *fields_; }

 private:
  std::unique_ptr<BeastFields> fields_;  // Never null: a moved-from list keeps an empty one.
};

/// Returns true iff `a` and `b` are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

/// `s` without leading and trailing blanks (space and horizontal tab).
std::string_view TrimBlanks(std::string_view s);

}  // namespace http
