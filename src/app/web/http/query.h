// The parameters of a request's query text ("a=1&b=x%20y").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

/// The name=value pairs of a query, decoded as HTML forms encode them:
/// percent escapes resolved and '+' read as a space. A pair without '='
/// has an empty value; empty pairs ("a=1&&b=2") are skipped.
class Query {
 public:
  /// Replaces the parameters with those of `raw` (the text after '?').
  /// Returns false iff a percent escape is malformed; nothing is kept then.
  bool Parse(std::string_view raw);

  /// The value of the first parameter named `name` (compared exactly), or
  /// nullopt when there is none.
  std::optional<std::string_view> Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace http
