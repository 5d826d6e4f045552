#include "app/web/http/route_tree.h"

#include <gtest/gtest.h>

namespace http {
namespace {

class RouteTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* patterns[] = {"/ws", "/info", "/image/:id/:type", "/image/:id/meta", "/", "/a/b/"};
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(tree_.Add(patterns[i], i)) << patterns[i];
  }
  RouteTree tree_;
};

TEST_F(RouteTreeTest, MatchesLiteralsAndParameters) {
  struct Case {
    const char* path;
    int route;
    Params params;
  };
  const Case cases[] = {
      {"/info", 1, {}},
      {"/", 4, {}},
      {"/image/7/original", 2, {{"id", "7"}, {"type", "original"}}},
      // A parameter may be empty, in the middle or at the end.
      {"/image//original", 2, {{"id", ""}, {"type", "original"}}},
      {"/image/7/", 2, {{"id", "7"}, {"type", ""}}},
      // A literal wins over a parameter at the same place.
      {"/image/7/meta", 3, {{"id", "7"}}},
      {"/a/b/", 5, {}},
      {"/info/", -1, {}},
      {"/a/b", -1, {}},
      {"/image/7", -1, {}},
      {"/image/7/original/x", -1, {}},
      {"/INFO", -1, {}},
      {"", -1, {}},
      {"info", -1, {}},
  };
  for (const Case& c : cases) {
    Params got;
    EXPECT_EQ(c.route, tree_.Match(c.path, &got)) << c.path;
    ASSERT_EQ(c.params.size(), got.size()) << c.path;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.params[i].name, got[i].name) << c.path;
      EXPECT_EQ(c.params[i].value, got[i].value) << c.path;
    }
  }
}

TEST_F(RouteTreeTest, BacktracksFromLiteralToParameter) {
  // "/image/:id/meta" shares the literal "meta" only at the third segment; a
  // path whose second segment is "meta" must still reach the parameter.
  ASSERT_FALSE(tree_.Add("/image/meta/x/y", 9));
  Params got;
  EXPECT_EQ(2, tree_.Match("/image/meta/thumbnail", &got));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("meta", got[0].value);
}

TEST_F(RouteTreeTest, RejectsBadRegistrations) {
  EXPECT_TRUE(tree_.Add("/info", 10));                // twice
  EXPECT_TRUE(tree_.Add("/image/:key/x", 10));        // another name at the same place
  EXPECT_TRUE(tree_.Add("info", 10));                 // no leading slash
  EXPECT_TRUE(tree_.Add("/x/:", 10));                 // unnamed parameter
}

}  // namespace
}  // namespace http
