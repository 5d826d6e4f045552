/*
 * Reads extended attributes from one real file with ReadXAttrs and puts them on another with
 * ApplyAttrs, checking that what cannot be set ends up in a list of warnings while the call itself
 * succeeds. The attributes read in the first step feed the second, and the same warnings vector
 * passes through both calls, so reading must leave it empty.
 */
#include "app/util/file_attrs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "app/util/file.h"
#include "testutil/temp_dir.h"

namespace util {
namespace {

TEST(FileAttrsTest, AttributesAreReadAndSetBackAndWhatCannotBeSetIsAWarning) {
  testutil::TempDir dir;
  const std::string from = dir.Path() + "/from", to = dir.Path() + "/to";
  testutil::WriteFile(from, "a");
  testutil::WriteFile(to, "b");
  // The explicit 9 counts three raw bytes, the space and "value"; without it the string would end
  // at the leading NUL.
  const std::string binary("\0\x01\xff value", 9);
  if (::setxattr(from.c_str(), "user.one", "1", 1, 0) != 0) {
    GTEST_SKIP() << "this folder's file system takes no user.* attributes: " << std::strerror(errno);
  }
  ASSERT_EQ(0, ::setxattr(from.c_str(), "user.binary", binary.data(), binary.size(), 0));
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<XAttr> read;
  std::vector<std::string> warnings;
  ASSERT_TRUE(ReadXAttrs(in.Get(), from, &read, &warnings).IsOk());
  EXPECT_TRUE(warnings.empty());
  // Sorted because the order in which a file system lists attributes is not fixed.
  std::sort(read.begin(), read.end(), [](const XAttr& a, const XAttr& b) { return a.name < b.name; });
  EXPECT_EQ((std::vector<XAttr>{{"user.binary", binary}, {"user.one", "1"}}), read);

  // A namespace no file system knows stands for any attribute that cannot be
  // set here: a warning naming it, and the others are still set.
  FileAttrs attrs;
  attrs.gid = ::getegid();
  attrs.xattrs = read;
  // At the front, so the attributes after it prove that setting goes on past the failure.
  attrs.xattrs.insert(attrs.xattrs.begin(), XAttr{"nosuchnamespace.x", "v"});
  UniqueFd out(::open(to.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(ApplyAttrs(out.Get(), to, attrs, &warnings).IsOk());
  ASSERT_EQ(1u, warnings.size());
  EXPECT_NE(std::string::npos, warnings[0].find("attribute nosuchnamespace.x of " + to + " not set back"))
      << warnings[0];
  char value[16] = {};
  EXPECT_EQ(static_cast<ssize_t>(binary.size()), ::getxattr(to.c_str(), "user.binary", value, sizeof value));
  EXPECT_EQ(binary, std::string(value, binary.size()));

  // Another account's group, as another account: a warning, not a failure.
  if (::geteuid() != 0) {
    attrs.gid = 0;
    attrs.xattrs.clear();
    warnings.clear();
    ASSERT_TRUE(ApplyAttrs(out.Get(), to, attrs, &warnings).IsOk());
    EXPECT_EQ(1u, warnings.size());
  }
}

}  // namespace
}  // namespace util
