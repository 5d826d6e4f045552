// A list of HTTP header fields with case-insensitive names, in arrival order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

/// Header fields as name/value pairs. Names compare without regard to ASCII
/// letter case; a name may occur more than once.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  /// The value of the first field named `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  /// Returns true iff a field named `name` is present (even with an empty value).
  bool Has(std::string_view name) const;
  /// Every value of the fields named `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  /// Replaces every field named `name` by one field with `value`.
  void Set(std::string_view name, std::string_view value);
  /// Appends a field, keeping existing ones of the same name.
  void Add(std::string_view name, std::string_view value);
  /// Removes every field named `name`.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

/// Returns true iff `a` and `b` are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

/// `s` without leading and trailing blanks (space and horizontal tab).
std::string_view TrimBlanks(std::string_view s);

}  // namespace http
