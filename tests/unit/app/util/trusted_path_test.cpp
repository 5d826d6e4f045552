/*
 * Builds small trees of folders and links on the real file system and compares the exact error
 * texts of CheckFoldersDownTo and CheckOwnRegularFile. A case shapes a Tree with mkdirs, link and
 * chmod, then hands one path in it to the check; an empty message stands for success. The fixture
 * fixes the umask around each test, and the parts that give files to another uid or gid run only
 * as root.
 */
#include "app/util/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/util/file.h"
#include "testutil/temp_dir.h"

namespace util {
namespace {

// The expected messages spell this number out as 65534, so a new value has to be changed there
// too.
constexpr uid_t kOtherUid = 65534;

// A tree of folders and links made for one case, in a directory of its own.
class Tree {
 public:
  std::string path(const std::string& rel) const { return tmp_.Path() + "/" + rel; }
  // Makes the folders of `rel` (0755), the last one with `mode`.
  void mkdirs(const std::string& rel, mode_t mode = 0755) const {
    // For "a/b" this makes a, and the call below the loop makes a/b. mkdir fails on a folder that
    // exists already, which is ignored, so paths may share parents; a real failure shows at the
    // chmod.
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      ::mkdir(path(rel.substr(0, slash)).c_str(), 0755);
    }
    ::mkdir(path(rel).c_str(), 0755);
    // mkdir's mode is cut by the umask (0777 under 022 becomes 0755); chmod's is not, so this sets
    // the mode exactly.
    EXPECT_EQ(0, ::chmod(path(rel).c_str(), mode)) << rel;
  }
  void link(const std::string& target, const std::string& rel) const {
    EXPECT_EQ(0, ::symlink(target.c_str(), path(rel).c_str())) << rel;
  }
  // The error for folder `rel` open to others.
  std::string open(const std::string& rel, mode_t mode) const {
    return fmt::format("cache directory {}: folder {} can be written by other accounts and is not sticky (mode {:04o})",
                       path("x"), path(rel), mode);
  }

 private:
  testutil::TempDir tmp_;
};

class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }
  mode_t oldUmask_ = 0;
};

// Each layout, then what the check of "x" in it (itself too, or not) says.
TEST_F(TrustedPathTest, ChecksEveryFolderTheKernelWalks) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> make;
    bool itself;
    std::function<std::string(const Tree&)> want;  // "" for success
  };
  auto ok = [](const Tree&) { return std::string(); };
  const Case cases[] = {
      {"private folders", [](const Tree& t) { t.mkdirs("x/cache"); }, true, ok},
      {"the path itself open, not asked", [](const Tree& t) { t.mkdirs("x", 0777); }, false, ok},
      {"the path itself open", [](const Tree& t) { t.mkdirs("x", 0777); }, true,
       [](const Tree& t) { return t.open("x", 0777); }},
      {"not there yet", [](const Tree&) {}, true, ok},
      {"a sticky folder", [](const Tree& t) { t.mkdirs("x", 01777); }, true, ok},
      {"a link into an open folder",
       [](const Tree& t) {
         // mkdirs gives its mode to the last folder only, so the parent is opened by a chmod
         // afterwards. The fault lies on the way to the link's target, not on the way to x.
         t.mkdirs("open/t");
         ::chmod(t.path("open").c_str(), 0777);
         t.link(t.path("open/t"), "x");
       },
       false, [](const Tree& t) { return t.open("open", 0777); }},
      {"a relative link through ..",
       [](const Tree& t) {
         t.mkdirs("w/t");
         t.mkdirs("a/b");
         ::chmod(t.path("w").c_str(), 0757);
         // Resolved from a/b, the folder holding l: two steps up is the tree's root, then w/t. The
         // walk goes x, a/b/l, w/t and must report w, whose 0757 lets others write but not the
         // group.
         t.link("../../w/t", "a/b/l");
         t.link("a/b/l", "x");
       },
       false, [](const Tree& t) { return t.open("w", 0757); }},
      {"a link loop",
       [](const Tree& t) {
         t.link("y", "x");
         t.link("x", "y");
       },
       false, [](const Tree& t) { return "stat " + t.path("x") + ": " + std::strerror(ELOOP); }},
      {"a file where a folder would be", [](const Tree& t) { testutil::WriteFile(t.path("x"), ""); }, true, ok},
  };
  for (const Case& k : cases) {
    Tree t;
    k.make(t);
    EXPECT_EQ(k.want(t), CheckFoldersDownTo(t.path("x"), k.itself, "cache directory").Message()) << k.name;
  }
}

TEST_F(TrustedPathTest, OtherAccountsFoldersAndGroupsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account or group";
  Tree t;
  t.mkdirs("theirs/x");
  ASSERT_EQ(0, ::chown(t.path("theirs").c_str(), kOtherUid, kOtherUid));
  EXPECT_EQ("cache directory " + t.path("theirs/x") + ": folder " + t.path("theirs") +
                " is owned by another account (uid 65534; the service runs as uid 0)",
            CheckFoldersDownTo(t.path("theirs/x"), false, "cache directory").Message());
  t.mkdirs("group/x");
  // Root stays the owner and 0770 shuts out everyone outside the group, so the foreign group's
  // write bit alone causes the refusal.
  ASSERT_EQ(0, ::chown(t.path("group").c_str(), 0, kOtherUid));
  ASSERT_EQ(0, ::chmod(t.path("group").c_str(), 0770));
  EXPECT_EQ("tools directory " + t.path("group/x") + ": folder " + t.path("group") +
                " can be written by other accounts and is not sticky (mode 0770)",
            CheckFoldersDownTo(t.path("group/x"), true, "tools directory").Message());
  // Root's group is root's own private one: group write there opens nothing.
  ASSERT_EQ(0, ::chown(t.path("group").c_str(), 0, 0));
  EXPECT_EQ("", CheckFoldersDownTo(t.path("group/x"), true, "tools directory").Message());
}

TEST_F(TrustedPathTest, ARelativePathIsWalkedFromTheWorkingDirectory) {
  Tree t;
  t.mkdirs("open/x");
  ASSERT_EQ(0, ::chmod(t.path("open").c_str(), 0777));
  std::vector<char> cwd(4096);
  ASSERT_NE(nullptr, ::getcwd(cwd.data(), cwd.size()));
  ASSERT_EQ(0, ::chdir(t.path("open").c_str()));
  util::Error err = CheckFoldersDownTo("x", true, "tools directory");
  // The working directory belongs to the whole process, so it is restored right after the check;
  // later tests and the tree's removal should not run from inside this folder.
  ASSERT_EQ(0, ::chdir(cwd.data()));
  EXPECT_EQ("tools directory x: folder " + t.path("open") +
                " can be written by other accounts and is not sticky (mode 0777)",
            err.Message());
}

TEST_F(TrustedPathTest, TheLogFileMustBeOneOwnRegularFile) {
  Tree t;
  const std::string file = t.path("log.txt");
  testutil::WriteFile(file, "x");
  auto check = [](const std::string& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    EXPECT_TRUE(fd.Valid()) << p;
    return CheckOwnRegularFile(fd.Get(), p).Message();
  };
  EXPECT_EQ("", check(file));
  // A second name for the same inode raises its link count to 2, and the check through the first
  // name must notice it.
  ASSERT_EQ(0, ::link(file.c_str(), t.path("other").c_str()));
  EXPECT_EQ("open " + file + ": has 2 links, not one (remove the other names, or the file)", check(file));
  // path("") is the tree's own directory. A folder opens fine with O_RDONLY, so it is the check on
  // the descriptor that turns it down.
  EXPECT_EQ("open " + t.path("") + ": not a regular file", check(t.path("")));
  if (::geteuid() == 0) {
    // Back to one link first, or the link count could be reported instead of the owner.
    ASSERT_EQ(0, ::unlink(t.path("other").c_str()));
    ASSERT_EQ(0, ::chown(file.c_str(), kOtherUid, kOtherUid));
    EXPECT_EQ("open " + file + ": owned by uid 65534, not by the service's uid 0", check(file));
  }
}

}  // namespace
}  // namespace util
