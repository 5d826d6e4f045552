// Route lookup: a tree of path segments per method, without regular expressions.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"

namespace http {

/// A route parameter bound by a match.
struct Param {
  std::string name;
  std::string value;
};
using Params = std::vector<Param>;

/// The routes of one method. A pattern is a sequence of "/"-separated
/// segments, each literal or a named parameter (":id"); a parameter matches
/// exactly one segment, which may be empty, and literal segments are tried
/// before parameters. Not thread-safe to modify; lookups of a finished tree
/// may run concurrently.
class RouteTree {
 public:
  RouteTree();
  ~RouteTree();
  RouteTree(const RouteTree&) = delete;
  RouteTree& operator=(const RouteTree&) = delete;

  /// Adds `pattern` (starting with "/") with the non-negative `value`. Returns
  /// an error when the pattern is malformed, already present, or names a
  /// parameter differently from an existing pattern at the same place.
  [[nodiscard]] util::Error Add(std::string_view pattern, int value);

  /// Returns the value of the route that matches `path`, with its parameters
  /// appended to `params` in pattern order, or -1 (params unchanged) when
  /// none matches.
  int Match(std::string_view path, Params* params) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace http
