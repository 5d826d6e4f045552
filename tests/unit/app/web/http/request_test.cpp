#include "app/web/http/request.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(ParseTargetTest, DecodesThePathAndKeepsTheQueryRaw) {
  struct Case {
    std::string target;
    std::optional<std::string> path;  // nullopt: malformed
    std::string query;
  } cases[] = {
      {"/info", "/info", ""},
      {"/image/a%2Fb/thumb?x=%41", "/image/a/b/thumb", "x=%41"},  // an escaped slash is a byte of the segment
      {"/a+b%2B", "/a+b+", ""},                                   // '+' is no space in a path
      {"/%C3%A9%00", std::string("/\xC3\xA9\0", 4), ""},
      {"/\xC3\xA9{|}", "/\xC3\xA9{|}", ""},                       // bytes the parser let through stay
      {"/?", "/", ""},
      {"http://localhost:8080/info?a=1", "/info", "a=1"},
      {"HTTPS://h", "/", ""},
      {"*", "*", ""},
      {"/a%", std::nullopt, ""},
      {"/a%4", std::nullopt, ""},
      {"/a%zz", std::nullopt, ""},
      {"info", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string path = "old", query = "old";
    const bool ok = ParseTarget(c.target, &path, &query);
    ASSERT_EQ(c.path.has_value(), ok) << c.target;
    if (!ok) continue;
    EXPECT_EQ(*c.path, path) << c.target;
    EXPECT_EQ(c.query, query) << c.target;
  }
}

}  // namespace
}  // namespace http
