#include "app/util/file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace util {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "file_test.XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
    root_ = tmpl;
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    std::error_code ec;
    // Give back permissions a test took away, so the tree can be removed.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(root_, ec);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static uint32_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(0, ::lstat(p.c_str(), &st)) << p;
    return st.st_mode & 07777;
  }

  static std::set<std::string> keys(const ImageFileMap& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
  }

  std::string root_;
  mode_t oldUmask_ = 0;
};

// ---- CopyFile ----

TEST_F(FileTest, CopyCreatesMissingParentsWithModeLessUmask) {
  ::umask(027);
  write("src.bin", "hello");
  const std::string dst = path("a/b/c/dst.bin");
  ASSERT_TRUE(CopyFile(path("src.bin"), dst).IsOk());
  EXPECT_EQ("hello", read(dst));
  EXPECT_EQ(0750u, modeOf(dst));  // 0777, not 0666, less the umask
  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(0750u, modeOf(path(dir))) << dir;
}

TEST_F(FileTest, CopyOverLongerFileLeavesExactlySourceAndKeepsItsMode) {
  write("src.bin", "short");
  write("dst.bin", std::string(10000, 'x'));
  ASSERT_EQ(0, ::chmod(path("dst.bin").c_str(), 0600));
  ASSERT_TRUE(CopyFile(path("src.bin"), path("dst.bin")).IsOk());
  EXPECT_EQ("short", read(path("dst.bin")));
  EXPECT_EQ(0600u, modeOf(path("dst.bin")));
}

TEST_F(FileTest, CopyMovesEveryByte) {
  // Bigger than one buffer of the read/write loop, not a multiple of it, with
  // every byte value; and an empty file.
  std::string big(3 * 256 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write("big.bin", big);
  write("empty.bin", "");
  ASSERT_TRUE(CopyFile(path("big.bin"), path("out/big.bin")).IsOk());
  EXPECT_EQ(big, read(path("out/big.bin")));
  write("out/was-full.bin", "data");
  ASSERT_TRUE(CopyFile(path("empty.bin"), path("out/was-full.bin")).IsOk());
  EXPECT_EQ("", read(path("out/was-full.bin")));
}

TEST_F(FileTest, CopyFailuresNameOperationPathAndReason) {
  write("src.bin", "data");
  write("plain", "not a directory");
  fs::create_directory(path("adir"));
  struct Case {
    std::string src, dst, want;
  };
  const Case cases[] = {
      {path("missing.bin"), path("new/dst.bin"), "open " + path("missing.bin") + ": No such file or directory"},
      {path("src.bin"), path("adir"), "open " + path("adir") + ": Is a directory"},
      {path("src.bin"), path("plain/dst.bin"), "open " + path("plain/dst.bin") + ": Not a directory"},
      // The source opens but cannot be read: the copy step reports it.
      {path("adir"), path("out.bin"), "read " + path("adir") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    const Error err = CopyFile(c.src, c.dst);
    EXPECT_EQ(c.want, err.Message()) << c.src << " -> " << c.dst;
  }
  // A missing source creates nothing, not even the destination's directory.
  EXPECT_FALSE(fs::exists(path("new")));
  // A failed copy step leaves the destination created and empty.
  EXPECT_EQ("", read(path("out.bin")));
}

// ---- GrepImages ----

TEST_F(FileTest, GrepMissingPathGivesNothing) {
  EXPECT_TRUE(GrepImages({path("nope"), path("nope.png")}).empty());
  EXPECT_TRUE(GrepImages({}).empty());
}

TEST_F(FileTest, GrepKeepsTheCallersSpellingOfAFile) {
  write("dir/PIC.PNG", "12345");
  write("dir/notes.txt", "x");
  const std::string spelled = root_ + "/dir//PIC.PNG";
  const ImageFileMap found = GrepImages({spelled, root_ + "/dir/notes.txt"});
  ASSERT_EQ(std::set<std::string>{spelled}, keys(found));
  EXPECT_EQ(5, found.at(spelled).size);
}

TEST_F(FileTest, GrepJoinsEntriesToTheCleanedDirectoryPath) {
  write("d/x.jpeg", "");
  write("d/y.JPG", "");
  write("d/z.gif", "");
  write("d/.png", "");
  write("d/noext", "");
  write("d/a.png.txt", "");
  write("d/s.png/t.png", "");
  const std::set<std::string> want = {root_ + "/d/x.jpeg", root_ + "/d/y.JPG", root_ + "/d/.png",
                                      root_ + "/d/s.png/t.png"};
  for (const std::string& spelling : {root_ + "/d", root_ + "/d/", root_ + "//d/./", root_ + "/d/s.png/../"}) {
    EXPECT_EQ(want, keys(GrepImages({spelling}))) << spelling;
  }
}

TEST_F(FileTest, GrepReportsEntryInformation) {
  write("d/a.png", "abc");
  const struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path("d/a.png").c_str(), times, 0));
  ASSERT_EQ(0, ::chmod(path("d/a.png").c_str(), 0640));
  for (const std::string& p : {path("d"), path("d/a.png")}) {
    const ImageFileMap found = GrepImages({p});
    ASSERT_EQ(1u, found.size()) << p;
    const FileInfo& info = found.at(path("d/a.png"));
    EXPECT_EQ(3, info.size);
    EXPECT_EQ(uint32_t{S_IFREG | 0640}, info.mode);
    EXPECT_EQ(1600000000123456789, info.mtimeNs);
    EXPECT_FALSE(info.isDir);
  }
}

TEST_F(FileTest, GrepNeverFollowsLinks) {
  write("target/inside.png", "");
  write("d/real.png", "");
  fs::create_directory_symlink(path("target"), path("d/linkdir"));
  fs::create_directory_symlink(path("target"), path("d/linkdir.png"));
  fs::create_symlink("dangling-target", path("d/dangling.jpg"));
  const ImageFileMap found = GrepImages({path("d")});
  EXPECT_EQ((std::set<std::string>{path("d/real.png"), path("d/linkdir.png"), path("d/dangling.jpg")}), keys(found));
  // The links' own information: a link whose size is its target's text.
  const FileInfo& dangling = found.at(path("d/dangling.jpg"));
  EXPECT_TRUE(S_ISLNK(dangling.mode));
  EXPECT_EQ(static_cast<int64_t>(std::string("dangling-target").size()), dangling.size);
  EXPECT_FALSE(found.at(path("d/linkdir.png")).isDir);
  // A link given directly is not entered either.
  EXPECT_TRUE(GrepImages({path("d/linkdir")}).empty());
}

TEST_F(FileTest, GrepWalksDeepTrees) {
  std::string rel = "deep";
  for (int i = 0; i < 600; ++i) rel += "/d";
  write(rel + "/bottom.png", "");
  const ImageFileMap found = GrepImages({path("deep")});
  EXPECT_EQ(std::set<std::string>{path(rel + "/bottom.png")}, keys(found));
}

// Runs GrepImages as an unprivileged user when this process is root (root
// reads every directory, so permissions could not make one unreadable).
std::set<std::string> grepWithoutPrivilege(const std::vector<std::string>& paths) {
  if (::geteuid() != 0) {
    std::set<std::string> out;
    for (const auto& [k, v] : GrepImages(paths)) out.insert(k);
    return out;
  }
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    std::string text;
    for (const auto& [k, v] : GrepImages(paths)) text += k + "\n";
    const char* p = text.data();
    for (size_t left = text.size(); left > 0;) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(4);
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  std::set<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

TEST_F(FileTest, GrepErrorEndsOnlyTheWalkOfThatPath) {
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0755));
  write("one/a.png", "");
  write("one/b/inner.png", "");  // visited before the unreadable directory
  write("one/c/hidden.png", "");
  write("one/d.png", "");  // after it in name order: never reached
  write("one/e/late.png", "");
  write("two/x.jpg", "");
  write("two/y/z.jpeg", "");
  ASSERT_EQ(0, ::chmod(path("one/c").c_str(), 0));
  EXPECT_EQ((std::set<std::string>{path("one/a.png"), path("one/b/inner.png"), path("two/x.jpg"),
                                   path("two/y/z.jpeg")}),
            grepWithoutPrivilege({path("one"), path("two")}));
}

// ---- StringInSlice ----

TEST(StringInSliceTest, ExactCaseSensitiveMembership) {
  const std::vector<std::string> list = {"sRGB", "gAMA", "iCCP"};
  EXPECT_TRUE(StringInSlice("sRGB", list));
  EXPECT_TRUE(StringInSlice("iCCP", list));
  EXPECT_FALSE(StringInSlice("srgb", list));
  EXPECT_FALSE(StringInSlice("sRGB ", list));
  EXPECT_FALSE(StringInSlice("", list));
  EXPECT_FALSE(StringInSlice("WORD", {}));
  EXPECT_FALSE(StringInSlice("word", {"WORD"}));
  EXPECT_TRUE(StringInSlice("", {"a", ""}));
}

}  // namespace
}  // namespace util
