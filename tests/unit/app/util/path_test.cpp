/*
 * Checks path cleaning, joining and splitting on fixed strings alone; it creates no files, so the
 * paths need not exist.
 */
#include "app/util/path.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(PathTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},          {"a//b", "a/b"},   {"a/./b/", "a/b"},   {"a/b/..", "a"},
      {"a/../..", ".."}, {"/../a", "/a"},     {"./", "."},       {"/a/b/../../..", "/"}, {"a/../b/./c//", "b/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, CleanPath(in)) << in;
}

TEST(PathTest, JoinDropsEmptyElementsAndCleans) {
  EXPECT_EQ("src", JoinPath({"", "src"}));
  EXPECT_EQ("/go/src", JoinPath({"/go/", "src"}));
  // A colon is an ordinary character to JoinPath: "/a:/b" is not split as a list, so "/src" is
  // appended once, at the end.
  EXPECT_EQ("/a:/b/src", JoinPath({"/a:/b", "src"}));
  EXPECT_EQ("", JoinPath({"", ""}));
  EXPECT_EQ("tmp/backup/L2E=", JoinPath({"tmp/", "backup", "L2E="}));
}

TEST(PathTest, DirAndBase) {
  EXPECT_EQ(".", DirName("file"));
  EXPECT_EQ("/", DirName("/file"));
  EXPECT_EQ("a/b", DirName("a//b/c"));
  EXPECT_EQ("c", BaseName("a/b/c"));
  EXPECT_EQ("b", BaseName("a/b/"));
}

}  // namespace
}  // namespace util
