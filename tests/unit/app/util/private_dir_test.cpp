/*
 * Runs PreparePrivateCacheDirs on real directories under a temporary root and checks the modes
 * left on disk, the returned error and the warnings. The fixture clears the process umask for the
 * length of a test, so the modes seen come from explicit requests. Accepted layouts must end with
 * backup and thumbnail at 0700, while refused ones are compared before and after the call to show
 * that names and modes stayed the same. Cases that change ownership run only as root.
 */
#include "app/util/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace util {
namespace {

namespace fs = std::filesystem;

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override { oldUmask_ = ::umask(0); }  // the widest: no mode may come from it
  // The umask belongs to the whole process, so leaving it at 0 would loosen files made by later
  // tests.
  void TearDown() override { ::umask(oldUmask_); }

  std::string path(const std::string& rel) const { return tmp_.Path() + "/" + rel; }

  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    // lstat reports on a link itself, so a dangling link can be listed too. If the call fails, the
    // zeroed struct makes the result 0.
    EXPECT_EQ(0, ::lstat(p.c_str(), &st)) << p;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a shared
    // directory compares as 01777 and not 0777.
    return st.st_mode & 07777;
  }

  // What `dir` holds (links not followed), each with its mode; the
  // directory's own mode first.
  static std::vector<std::pair<std::string, unsigned>> listing(const std::string& dir) {
    std::vector<std::pair<std::string, unsigned>> out;
    // A missing path, a plain file or a link gives an empty list, so the case whose cache path is
    // a file compares empty with empty.
    if (!fs::is_directory(fs::symlink_status(dir))) return out;
    out.emplace_back(".", modeOf(dir));
    for (const auto& e : fs::directory_iterator(dir)) out.emplace_back(e.path().filename(), modeOf(e.path()));
    // Directory iteration has no fixed order. Sorting from the second element makes two listings
    // comparable and keeps "." in front.
    std::sort(out.begin() + 1, out.end());
    return out;
  }

  void mkdirMode(const std::string& p, mode_t mode) {
    ASSERT_EQ(0, ::mkdir(p.c_str(), mode)) << p;
    // mkdir may ignore bits beyond the permissions, such as sticky in 01777; chmod sets the mode
    // exactly.
    ASSERT_EQ(0, ::chmod(p.c_str(), mode)) << p;
  }

  testutil::TempDir tmp_;
  mode_t oldUmask_ = 022;
  std::vector<std::string> warnings_;
};

TEST_F(PrivateDirTest, MissingDirectoriesAreCreatedPrivate) {
  const std::string cache = path("a/b/cache");
  Error err = PreparePrivateCacheDirs(cache, &warnings_);
  ASSERT_TRUE(err.IsOk()) << err.Message();
  EXPECT_EQ(0700u, modeOf(cache));
  EXPECT_EQ(0700u, modeOf(cache + "/backup"));
  EXPECT_EQ(0700u, modeOf(cache + "/thumbnail"));
  EXPECT_TRUE(warnings_.empty());
}

// Folders made by earlier versions under a permissive umask.
TEST_F(PrivateDirTest, OwnFoldersOpenToOthersAreClosedWithAWarning) {
  const std::string cache = path("cache");
  mkdirMode(cache, 0755);
  mkdirMode(cache + "/backup", 0775);
  mkdirMode(cache + "/thumbnail", 0705);
  testutil::WriteFile(cache + "/backup/kept", "bytes");
  Error err = PreparePrivateCacheDirs(cache, &warnings_);
  ASSERT_TRUE(err.IsOk()) << err.Message();
  EXPECT_EQ(0700u, modeOf(cache + "/backup"));
  EXPECT_EQ(0700u, modeOf(cache + "/thumbnail"));
  EXPECT_EQ(0755u, modeOf(cache));  // the user's own directory is theirs to open
  EXPECT_EQ("bytes", testutil::ReadFile(cache + "/backup/kept"));
  // Vector equality fixes the order as well as the text: backup is reported before thumbnail, each
  // with the mode it had before the change.
  EXPECT_EQ((std::vector<std::string>{
                "cache folder " + cache + "/backup was open to other accounts (mode 0775): set to 0700",
                "cache folder " + cache + "/thumbnail was open to other accounts (mode 0705): set to 0700"}),
            warnings_);

  // The first run's two warnings must go, or the check below would see them. The second run finds
  // both folders at 0700 and has nothing to report.
  warnings_.clear();
  ASSERT_TRUE(PreparePrivateCacheDirs(cache, &warnings_).IsOk());
  EXPECT_TRUE(warnings_.empty());
}

// /tmp and its like: others may write there, but not rename or remove what
// the service keeps.
TEST_F(PrivateDirTest, StickySharedDirectoryIsUsable) {
  const std::string cache = path("shared");
  mkdirMode(cache, 01777);
  Error err = PreparePrivateCacheDirs(cache, &warnings_);
  ASSERT_TRUE(err.IsOk()) << err.Message();
  EXPECT_EQ(01777u, modeOf(cache));
  EXPECT_EQ(0700u, modeOf(cache + "/backup"));
  EXPECT_EQ(0700u, modeOf(cache + "/thumbnail"));
}

// Each case sets up the cache directory `cache` and says how start-up must
// fail; nothing the check refuses is changed.
TEST_F(PrivateDirTest, UnsafeLayoutsAreRefused) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& cache)> setUp;
    std::string folder;  // the path the error names, relative to the cache directory ("" for itself)
    std::string what;    // the error's text after the path
  };
  const Case cases[] = {
      {"backup is a link", false,
       [&](const std::string& cache) {
         mkdirMode(cache, 0700);
         mkdirMode(cache + "-elsewhere", 0755);
         fs::create_directory_symlink(cache + "-elsewhere", cache + "/backup");
       },
       "/backup", "is a symbolic link (remove it, or choose another -cacheDir)"},
      {"thumbnail is a link to nowhere", false,
       [&](const std::string& cache) {
         mkdirMode(cache, 0700);
         fs::create_directory_symlink(cache + "-missing", cache + "/thumbnail");
       },
       "/thumbnail", "is a symbolic link (remove it, or choose another -cacheDir)"},
      {"thumbnail is a file", false,
       [&](const std::string& cache) {
         mkdirMode(cache, 0700);
         testutil::WriteFile(cache + "/thumbnail", "");
       },
       "/thumbnail", "is not a folder"},
      {"cache directory writable by all", false, [&](const std::string& cache) { mkdirMode(cache, 0777); }, "",
       "can be written by other accounts and is not sticky (mode 0777)"},
      {"cache directory is a file", false, [&](const std::string& cache) { testutil::WriteFile(cache, ""); }, "",
       "is not a folder"},
      {"backup of another account", true,
       [&](const std::string& cache) {
         mkdirMode(cache, 0700);
         // The folder is both foreign and open to all; the expected error shows that ownership is
         // reported, not the mode.
         mkdirMode(cache + "/backup", 0777);
         ASSERT_EQ(0, ::chown((cache + "/backup").c_str(), 65534, 65534));
       },
       "/backup", "is owned by another account (uid 65534; the service runs as uid 0)"},
      {"cache directory of another account", true,
       [&](const std::string& cache) {
         mkdirMode(cache, 0755);
         ASSERT_EQ(0, ::chown(cache.c_str(), 65534, 65534));
       },
       "", "is owned by another account (uid 65534; the service runs as uid 0)"},
      {"cache directory writable by a shared group", true,
       [&](const std::string& cache) {
         mkdirMode(cache, 0770);
         // The owner stays root and only the group changes, so the ownership check passes and the
         // group write bit in 0770 causes the refusal.
         ASSERT_EQ(0, ::chown(cache.c_str(), 0, 65534));
       },
       "", "can be written by other accounts and is not sticky (mode 0770)"},
  };
  int n = 0;
  for (const Case& k : cases) {
    // Giving a directory to another uid takes root, and the expected texts name uid 0 as the
    // service's account.
    if (k.needsRoot && ::geteuid() != 0) {
      std::printf("skipped (needs root): %s\n", k.name);
      continue;
    }
    // The number rises only for cases that run. The first case needs no root, so it always gets
    // c1, which the check after the loop relies on.
    const std::string cache = path("c" + std::to_string(++n));
    k.setUp(cache);
    const auto before = listing(cache);
    Error err = PreparePrivateCacheDirs(cache, &warnings_);
    const std::string kind = k.folder.empty() ? "cache directory " : "cache folder ";
    EXPECT_EQ(kind + cache + k.folder + " " + k.what, err.Message()) << k.name;
    // The vector is shared by all cases and not cleared between them, so a warning from one case
    // also fails those after it.
    EXPECT_TRUE(warnings_.empty()) << k.name;
    EXPECT_EQ(before, listing(cache)) << k.name << ": made or changed something";
  }
  EXPECT_EQ(0755u, modeOf(path("c1-elsewhere")));  // a link's target is left alone
}

}  // namespace
}  // namespace util
