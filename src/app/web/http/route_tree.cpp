/*
 * Stores route patterns as a tree with one level per path segment, and finds the route for a path
 * by walking down it. Add and Match cut their input with the same helper, so a trailing slash
 * counts in both: /a/ has an empty second segment and differs from /a. A value of -1 marks a node
 * where no route ends, which is why Add refuses negative values.
 */
#include "app/web/http/route_tree.h"

#include <fmt/format.h>

namespace http {

struct RouteTree::Node {
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;  // Non-null iff some pattern has a parameter here.
  std::string paramName;        // Name of `param`'s parameter, without ':'.
  int value = -1;               // The route ending here, or -1.
};

namespace {

// Splits "/a/b" into "a", "b"; "/" gives one empty segment.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  // Needs a non-empty path; both callers check for the leading slash first.
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

RouteTree::RouteTree() : root_(std::make_unique<Node>()) {}
RouteTree::~RouteTree() = default;

util::Error RouteTree::Add(std::string_view pattern, int value) {
  if (pattern.empty() || pattern.front() != '/' || value < 0) {
    return util::Error(fmt::format("invalid route pattern \"{}\"", pattern));
  }
  Node* node = root_.get();
  for (std::string_view seg : segments(pattern)) {
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) return util::Error(fmt::format("unnamed parameter in route \"{}\"", pattern));
      // A node has one parameter child, shared by the patterns through it: after /u/:id, /u/:id/x
      // fits but /u/:name is refused.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = name;
      } else if (node->paramName != name) {
        return util::Error(
            fmt::format("parameter :{} in route \"{}\" conflicts with :{}", name, pattern, node->paramName));
      }
      node = node->param.get();
      continue;
    }
    auto it = node->literals.find(seg);
    if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  if (node->value >= 0) return util::Error(fmt::format("route \"{}\" registered twice", pattern));
  node->value = value;
  return {};
}

int RouteTree::Match(std::string_view path, Params* params) const {
  if (path.empty() || path.front() != '/') return -1;
  std::vector<std::string_view> segs = segments(path);
  const size_t mark = params->size();
  // Depth-first: a literal segment first, then the parameter, backtracking
  // when the rest of the path fails below either.
  auto walk = [&](auto& self, const Node* node, size_t i) -> int {
    // This is -1 when the path stops at an inner node; the caller then tries its next choice.
    if (i == segs.size()) return node->value;
    if (auto it = node->literals.find(segs[i]); it != node->literals.end()) {
      int v = self(self, it->second.get(), i + 1);
      if (v >= 0) return v;
    }
    if (node->param) {
      // With /a/b as 0 and /:x/c as 1, /a/c enters the literal a, finds no c, comes back here,
      // binds x to a and returns 1.
      params->push_back(Param{node->paramName, std::string(segs[i])});
      int v = self(self, node->param.get(), i + 1);
      if (v >= 0) return v;
      params->pop_back();
    }
    return -1;
  };
  int v = walk(walk, root_.get(), 0);
  if (v < 0) params->resize(mark);
  return v;
}

}  // namespace http
