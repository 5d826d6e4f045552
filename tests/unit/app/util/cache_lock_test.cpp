/*
 * Runs LockCacheDir on real folders in a temporary directory and checks three things: who may hold
 * the lock, what may stand at the lock's name, and which folders are refused before a lock is
 * made. Each attempt is judged by two results together, the error message and whether the UniqueFd
 * passed in became valid. Messages are often matched by their start alone, so their endings may
 * vary. The fixture clears the umask first, so the modes the tests see are the ones the code asked
 * for.
 */
#include "app/util/cache_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/util/private_dir.h"
#include "testutil/temp_dir.h"

namespace util {
namespace {

namespace fs = std::filesystem;

class CacheLockTest : public ::testing::Test {
 protected:
  void SetUp() override { oldUmask_ = ::umask(0); }  // the widest: no mode may come from it
  // The umask belongs to the whole process, so without this later tests in the same binary would
  // create files with no bits masked.
  void TearDown() override { ::umask(oldUmask_); }

  std::string path(const std::string& rel) const { return tmp_.Path() + "/" + rel; }
  std::string lockIn(const std::string& dir) const { return dir + "/" + std::string(kCacheLockName); }
  std::string inUse(const std::string& dir) const {
    return "cache directory " + dir + " " + std::string(kErrCacheDirInUse);
  }

  // The iterator leaves out "." and ".." and promises no order, so compare the result only with
  // lists of at most one name, or sort it first.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }

  testutil::TempDir tmp_;
  mode_t oldUmask_ = 022;
};

TEST_F(CacheLockTest, OneHolderAtATimeAndTheLockEndsWithItsProcess) {
  // The parent "a" is missing too, so the call has to create both levels.
  const std::string cache = path("a/cache");
  UniqueFd first;
  Error err = LockCacheDir(cache, &first);
  ASSERT_TRUE(err.IsOk()) << err.Message();
  ASSERT_TRUE(first.Valid());
  // A missing folder is made private, and holds nothing but the lock.
  struct stat st {};
  ASSERT_EQ(0, ::stat(cache.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  // lstat, not stat: a link at this name would otherwise be reported as the file it points to.
  ASSERT_EQ(0, ::lstat(lockIn(cache).c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(std::vector<std::string>{std::string(kCacheLockName)}, names(cache));
  // Tools and other children never inherit it.
  EXPECT_EQ(FD_CLOEXEC, ::fcntl(first.Get(), F_GETFD) & FD_CLOEXEC);

  // A lock is held by an open file, so a second one in this process meets the first.
  UniqueFd second;
  // This has to fail at once; a call that waited for the lock would hang here, as the same thread
  // holds it.
  err = LockCacheDir(cache, &second);
  EXPECT_TRUE(err.Message().starts_with(inUse(cache))) << err.Message();
  EXPECT_FALSE(second.Valid());
  // Released before the fork: close-on-exec does nothing at fork, so the child would inherit the
  // open file and its own attempt would be refused.
  first.Reset();

  // Another process holds it until it dies, however it dies.
  int ready[2];
  // The pipe orders the two processes: the parent tries the lock only after the child has reported
  // its own attempt.
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    UniqueFd held;
    const char ok = LockCacheDir(cache, &held).IsOk() ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // Never leaves this scope, so `held` is not destroyed and only the kernel's clean-up after
    // SIGKILL can free the lock.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // With the parent's write end closed, a child that died early gives 0 here instead of blocking
  // the read for ever.
  ASSERT_EQ(1, ::read(ready[0], &ok, 1));
  ::close(ready[0]);
  EXPECT_EQ('1', ok);
  err = LockCacheDir(cache, &second);
  EXPECT_TRUE(err.Message().starts_with(inUse(cache))) << err.Message();
  ASSERT_EQ(0, ::kill(holder, SIGKILL));
  // kill only sends the signal; once the child is reaped its files are closed, so the next attempt
  // cannot race with its exit.
  ASSERT_EQ(holder, ::waitpid(holder, nullptr, 0));
  err = LockCacheDir(cache, &second);
  EXPECT_TRUE(err.IsOk()) << err.Message();
  EXPECT_TRUE(second.Valid());
}

TEST_F(CacheLockTest, NothingButAPlainFileOfTheServiceIsTakenForTheLock) {
  const std::string outside = path("precious");
  testutil::WriteFile(outside, "keep me");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;  // puts something at the lock's name
    std::string before, after;                      // the message: before + the lock's path + after
  };
  const std::string because = ": ";
  // The link and the folder fail in open itself, so the second case expects "open ", the lock's
  // path under cache1, ": " and the text for EISDIR. A pipe can be opened, so its message comes
  // from a check of the file's type.
  const std::vector<Case> cases = {
      {"a link", [&](const std::string& at) { ASSERT_EQ(0, ::symlink(outside.c_str(), at.c_str())); }, "open ",
       because + std::strerror(ELOOP)},
      {"a folder", [](const std::string& at) { ASSERT_EQ(0, ::mkdir(at.c_str(), 0700)); }, "open ",
       because + std::strerror(EISDIR)},
      {"a pipe", [](const std::string& at) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600)); }, "cache lock ",
       " is not a regular file"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string cache = path("cache" + std::to_string(i++));
    ASSERT_EQ(0, ::mkdir(cache.c_str(), 0700));
    c.plant(lockIn(cache));
    UniqueFd lock;
    const Error err = LockCacheDir(cache, &lock);
    EXPECT_EQ(c.before + lockIn(cache) + c.after, err.Message()) << c.name;
    EXPECT_FALSE(lock.Valid()) << c.name;
  }
  // The link's target was neither truncated nor written through.
  EXPECT_EQ("keep me", testutil::ReadFile(outside));

  // A lock file of another account, in a folder where it could be planted (a sticky shared one).
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const std::string shared = path("shared");
  // The sticky bit sets this folder apart from the plain 0777 one refused in the next test, so
  // here the refusal comes from the file's owner.
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 01777));
  testutil::WriteFile(lockIn(shared), "");
  ASSERT_EQ(0, ::chown(lockIn(shared).c_str(), 65534, 65534));
  UniqueFd lock;
  const Error err = LockCacheDir(shared, &lock);
  EXPECT_TRUE(err.Message().starts_with("cache lock " + lockIn(shared) + " is owned by another account"))
      << err.Message();
  EXPECT_FALSE(lock.Valid());
}

// A refused start-up leaves the cache directory as it found it.
TEST_F(CacheLockTest, AnUnsafeCacheFolderIsRefusedBeforeTheLockIsMade) {
  const std::string open = path("open");
  ASSERT_EQ(0, ::mkdir(open.c_str(), 0777));
  const std::string linked = path("linked");
  ASSERT_EQ(0, ::mkdir(linked.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(path("elsewhere").c_str(), 0700));
  // The target is a private folder of the same account, so being a link is the only ground for
  // refusal.
  ASSERT_EQ(0, ::symlink(path("elsewhere").c_str(), (linked + "/thumbnail").c_str()));
  struct Case {
    std::string cache;
    std::string error;  // the start of the message
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {open, "cache directory " + open + " " + std::string(kErrCacheDirShared), {}},
      {linked, "cache folder " + linked + "/thumbnail " + std::string(kErrFolderIsLink), {"thumbnail"}},
  };
  for (const Case& c : cases) {
    UniqueFd lock;
    const Error err = LockCacheDir(c.cache, &lock);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    EXPECT_FALSE(lock.Valid()) << c.cache;
    // The lock's name is in neither expected list, which shows that the refusal came before the
    // file was created.
    EXPECT_EQ(c.names, names(c.cache));
  }
  EXPECT_TRUE(names(path("elsewhere")).empty());
}

}  // namespace
}  // namespace util
