/*
 * Runs the file helpers against real files: plain and durable copies and writes, the search for
 * images, and the owner of a file descriptor. The fixture gives a test its own temporary directory
 * and a umask of 022; the test lays out files with the fixture's helpers, makes the call and then
 * looks at contents, modes and directory listings. Expected error messages hold the operation, the
 * path and the reason, so which operation failed is part of what is checked. Directories made
 * unreadable are listed in locked_, because TearDown must reopen them before it can delete the
 * tree.
 */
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
    // mkdtemp replaces the six X's in place, which is why the template is a writable string; root_
    // takes the finished name.
    std::string tmpl = (fs::temp_directory_path() / "file_test.XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
    root_ = tmpl;
    // A fixed umask makes the modes predictable whatever the caller's setting: 0666 becomes 0644
    // and 0777 becomes 0755.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    std::error_code ec;
    for (const auto& p : locked_) ::chmod(p.c_str(), 0755);  // so the tree can be removed
    fs::remove_all(root_, ec);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Truncates a file that exists, keeping its inode and mode, and writes through a symbolic link
  // to its target; missing parent directories are created first.
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }

  // A file that cannot be opened gives "", the same as an empty one, so absence has to be checked
  // with fs::exists or namesIn.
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
  std::vector<std::string> locked_;  // directories a test made unreadable
};

// ---- CopyFile ----

TEST_F(FileTest, CopyCreatesMissingParentsWithModeLessUmask) {
  ::umask(027);
  // The source is created under umask 027 as 0666 & ~027 = 0640, so the 0750 expected of the copy
  // shows that its mode is not taken from the source.
  write("src.bin", "hello");
  const std::string dst = path("a/b/c/dst.bin");
  ASSERT_TRUE(CopyFile(path("src.bin"), dst).IsOk());
  EXPECT_EQ("hello", read(dst));
  EXPECT_EQ(0750u, modeOf(dst));  // 0777, not 0666, less the umask
  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(0750u, modeOf(path(dir))) << dir;
}

TEST_F(FileTest, CopyOverLongerFileLeavesExactlySourceAndKeepsItsMode) {
  write("src.bin", "short");
  // Five bytes copied over 10000 would show a missing truncation, and the 0600 set next differs
  // from the 0755 a newly created copy would get under umask 022.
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
  // The pattern repeats every 251 bytes and 262144 % 251 is 100, so successive 256 KiB blocks
  // start at different points in it and a repeated or swapped block would show.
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
  // The first destination lies in a directory that does not exist, to show that the source is
  // opened before any parent is made. With plain/dst.bin the parent is a regular file, and the
  // error still comes from open, not from creating directories.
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
  // The double slash must survive as the map's key. The upper-case extension counts, and notes.txt
  // is left out even when named directly.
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
  // The extension decides, in either case, and a name that is nothing but .png counts. The
  // directory s.png is not a result itself but is entered, hence t.png.
  const std::set<std::string> want = {root_ + "/d/x.jpeg", root_ + "/d/y.JPG", root_ + "/d/.png",
                                      root_ + "/d/s.png/t.png"};
  // Unlike a file's path, a directory's is normalised before entry names are added: root//d/./ and
  // root/d/s.png/../ both become root/d.
  for (const std::string& spelling : {root_ + "/d", root_ + "/d/", root_ + "//d/./", root_ + "/d/s.png/../"}) {
    EXPECT_EQ(want, keys(GrepImages({spelling}))) << spelling;
  }
}

TEST_F(FileTest, GrepReportsEntryInformation) {
  write("d/a.png", "abc");
  // Set after the write, which would move the time again; the chmod that follows leaves it alone.
  // In nanoseconds it is 1600000000 * 10^9 + 123456789, so a result cut to seconds or microseconds
  // fails.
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
  // Of the two links to a directory only the one with an image extension is listed, and neither is
  // entered, or inside.png would appear. dangling.jpg is listed although its target does not
  // exist, and its size is the 15 characters of the target's text.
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
  // Built level by level relative to the previous one: cheap however deep.
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  // Makes 601 nested directories: deep, then 600 named d. rel grows along and gives the path
  // expected at the end. Only the newest level stays open: the parent is closed once its child has
  // been opened relative to it.
  for (int i = 0; i <= 600; ++i) {
    const char* name = i == 0 ? "deep" : "d";
    if (i > 0) rel += "/d";
    ASSERT_EQ(0, ::mkdirat(fd, name, 0755));
    const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = child;
    ASSERT_GE(fd, 0);
  }
  ::close(::openat(fd, "bottom.png", O_WRONLY | O_CREAT, 0644));
  ::close(fd);
  const ImageFileMap found = GrepImages({path("deep")});
  EXPECT_EQ(std::set<std::string>{path(rel + "/bottom.png")}, keys(found));
}

// Runs GrepImages as an unprivileged user when this process is root (root
// reads every directory, so permissions could not make one unreadable).
std::set<std::string> grepWithoutPrivilege(const std::vector<std::string>& paths) {
  // The paths found, and "skipped <path>" for each folder or entry reported.
  auto grep = [&paths] {
    std::vector<SkippedEntry> skipped;
    std::vector<std::string> out;
    for (const auto& [k, v] : GrepImages(paths, &skipped)) out.push_back(k);
    for (const SkippedEntry& s : skipped) out.push_back("skipped " + s.path);
    return out;
  };
  if (::geteuid() != 0) {
    std::set<std::string> out;
    for (std::string& k : grep()) out.insert(std::move(k));
    return out;
  }
  // As root, a child gives up its privileges and sends the result back through a pipe. The parent
  // has to stay root, since dropping the user ID this way cannot be undone and later tests and the
  // clean-up run in it.
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const uid_t nobody = 65534;
    // Groups go before the user: after setuid the process may no longer change them. The child
    // leaves through _exit, so it neither returns into the test framework nor runs exit handlers
    // inherited from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    std::string text;
    for (const std::string& k : grep()) text += k + "\n";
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
  // With the parent's write end closed, read returns 0 once the child is gone. Reading comes
  // before waitpid because a child with more output than the pipe holds would block in write and
  // never exit.
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failure comes back as a set no test expects, so it shows up in the caller's comparison.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  std::set<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

TEST_F(FileTest, GrepGoesOnPastWhatItCannotReadAndReportsIt) {
  // mkdtemp makes the directory 0700, and the unprivileged child needs to pass through it.
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0755));
  write("one/a.png", "");
  write("one/b/inner.png", "");
  write("one/c/hidden.png", "");
  write("one/d.png", "");  // after the unreadable folder in name order
  write("one/e/late.png", "");
  write("two/x.jpg", "");
  write("two/y/z.jpeg", "");
  // Listable but not searchable: reported once, as a folder, not per entry.
  write("three/m/readme.txt", "");
  write("three/m/inside.png", "");
  write("three/n.png", "");
  // Recorded before the chmod calls, so TearDown restores access even if an assertion stops the
  // test between them.
  for (const char* dir : {"one/c", "three/m"}) locked_.push_back(path(dir));
  ASSERT_EQ(0, ::chmod(path("one/c").c_str(), 0));
  ASSERT_EQ(0, ::chmod(path("three/m").c_str(), 0555 & ~0111));
  EXPECT_EQ((std::set<std::string>{path("one/a.png"), path("one/b/inner.png"), path("one/d.png"),
                                   path("one/e/late.png"), path("two/x.jpg"), path("two/y/z.jpeg"),
                                   path("three/n.png"), "skipped " + path("one/c"), "skipped " + path("three/m")}),
            grepWithoutPrivilege({path("one"), path("two"), path("three")}));
  // An unreadable path given directly is reported too; a missing one names nothing.
  EXPECT_EQ((std::set<std::string>{"skipped " + path("one/c")}),
            grepWithoutPrivilege({path("one/c"), path("nowhere")}));
}

// ---- ReadFile, WriteFile ----

TEST_F(FileTest, ReadFileReadsEveryByteAndReplacesWhatTheVectorHeld) {
  std::string big(3 * 65536 + 5, '\0');  // several reads, the last one short
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  write("big.bin", big);
  write("empty.bin", "");
  // The three bytes must be gone after the first read and the large contents after the second: the
  // vector is replaced, not added to.
  std::vector<uint8_t> out = {1, 2, 3};
  ASSERT_TRUE(ReadFile(path("big.bin"), &out).IsOk());
  EXPECT_EQ(big, std::string(out.begin(), out.end()));
  ASSERT_TRUE(ReadFile(path("empty.bin"), &out).IsOk());
  EXPECT_TRUE(out.empty());
}

TEST_F(FileTest, ReadFileFailuresNameTheCallAndGiveItsErrno) {
  fs::create_directory(path("adir"));
  struct Case {
    std::string path, want;
    int errnum;
  };
  const Case cases[] = {
      {path("missing.bin"), "open " + path("missing.bin") + ": No such file or directory", ENOENT},
      {path("adir"), "read " + path("adir") + ": Is a directory", EISDIR},  // opens, cannot be read
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    int errnum = 0;
    EXPECT_EQ(c.want, ReadFile(c.path, &out, &errnum).Message()) << c.path;
    EXPECT_EQ(c.errnum, errnum) << c.path;
    EXPECT_EQ(c.want, ReadFile(c.path, &out).Message()) << c.path;  // the errno is optional
  }
}

TEST_F(FileTest, WriteFileTruncatesAndKeepsAnExistingFilesMode) {
  write("f.bin", std::string(5000, 'x'));
  ASSERT_EQ(0, ::chmod(path("f.bin").c_str(), 0600));
  ASSERT_TRUE(WriteFile(path("f.bin"), {'n', 'e', 'w'}).IsOk());
  EXPECT_EQ("new", read(path("f.bin")));
  EXPECT_EQ(0600u, modeOf(path("f.bin")));
  ASSERT_TRUE(WriteFile(path("fresh.bin"), {}).IsOk());
  EXPECT_EQ(0644u, modeOf(path("fresh.bin")));  // 0666 less the umask 022
  // WriteFile does not create missing parent directories, which CopyFile does.
  EXPECT_EQ("open " + path("no/such.bin") + ": No such file or directory",
            WriteFile(path("no/such.bin"), {'x'}).Message());
}

// ---- WriteFileDurably, CopyFileDurably ----

// The names in the test's directory `dir`, sorted: a temporary file left
// behind shows here.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(FileTest, WriteFileDurablyReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  fs::create_directory(path("d"));
  write("d/rec", std::string(10000, 'o'));  // longer than the new content: nothing of it may remain
  ASSERT_TRUE(WriteFileDurably(path("d/rec"), "new content").IsOk());
  EXPECT_EQ("new content", read(path("d/rec")));
  ASSERT_TRUE(WriteFileDurably(path("d/fresh"), "").IsOk());
  EXPECT_EQ("", read(path("d/fresh")));
  EXPECT_EQ(0644u, modeOf(path("d/fresh")));  // 0666 less the umask 022
  EXPECT_EQ((std::set<std::string>{"fresh", "rec"}), namesIn(path("d")));
}

TEST_F(FileTest, WriteFileDurablyReplacesALinkNotItsTarget) {
  fs::create_directory(path("d"));
  write("target", "someone else's");
  // Opening d/rec for writing would follow the link into target; renaming a finished file over it
  // replaces the link.
  fs::create_symlink(path("target"), path("d/rec"));
  ASSERT_TRUE(WriteFileDurably(path("d/rec"), "mine").IsOk());
  EXPECT_FALSE(fs::is_symlink(path("d/rec")));
  EXPECT_EQ("mine", read(path("d/rec")));
  EXPECT_EQ("someone else's", read(path("target")));
}

TEST_F(FileTest, ReplaceFileDurablyReplacesOnlyTheFileItWasToldOf) {
  fs::create_directory(path("d"));
  write("original", "the original");
  write("d/photo", "compressed");
  struct stat looked {};
  // Passed as the last argument below, this makes the replacement depend on the file still being
  // the one seen here.
  ASSERT_EQ(0, ::lstat(path("d/photo").c_str(), &looked));
  // Unchanged since it was looked at: replaced.
  ASSERT_TRUE(ReplaceFileDurably(path("original"), path("d/photo"), 0644, nullptr, true, nullptr, nullptr, &looked)
                  .IsOk());
  EXPECT_EQ("the original", read(path("d/photo")));

  // Saved again after the look, in place and by rename: left as it is, and
  // no temporary file stays beside it.
  ASSERT_EQ(0, ::lstat(path("d/photo").c_str(), &looked));
  // looked is not refreshed inside the loop, so both passes compare against the file as it was
  // before either save. The in-place text is 22 bytes against the 12 of "the original", so the
  // size differs even if the timestamps do not.
  for (bool byRename : {false, true}) {
    SCOPED_TRACE(byRename ? "by rename" : "in place");
    if (byRename) {
      write("d/new", "saved by rename");
      ASSERT_EQ(0, ::rename(path("d/new").c_str(), path("d/photo").c_str()));
    } else {
      write("d/photo", "saved in place, longer");
    }
    const std::string saved = read(path("d/photo"));
    Error err = ReplaceFileDurably(path("original"), path("d/photo"), 0644, nullptr, true, nullptr, nullptr, &looked);
    EXPECT_TRUE(err.Message().starts_with(kErrChangedMeanwhile)) << err.Message();
    EXPECT_EQ(saved, read(path("d/photo")));
    EXPECT_EQ((std::set<std::string>{"photo"}), namesIn(path("d")));
  }
}

TEST_F(FileTest, WriteFileDurablyFailingToRenameLeavesNoTemporaryFile) {
  // A directory in the way: the temporary file is written, its rename fails.
  fs::create_directories(path("d/rec"));
  write("d/rec/inside", "kept");
  const Error err = WriteFileDurably(path("d/rec"), "data");
  EXPECT_EQ("rename " + path("d/rec") + ": Is a directory", err.Message());
  EXPECT_EQ((std::set<std::string>{"rec"}), namesIn(path("d")));
  EXPECT_EQ("kept", read(path("d/rec/inside")));
}

TEST_F(FileTest, CopyFileDurablyPutsTheWholeCopyInPlaceThroughTheTemporaryFile) {
  write("src.bin", "original bytes");
  fs::create_directory(path("backup"));
  write("backup/dst", std::string(10000, 'o'));
  ASSERT_TRUE(CopyFileDurably(path("src.bin"), path("backup/.tmp-1"), path("backup/dst")).IsOk());
  EXPECT_EQ("original bytes", read(path("backup/dst")));
  EXPECT_EQ("original bytes", read(path("src.bin")));
  EXPECT_EQ((std::set<std::string>{"dst"}), namesIn(path("backup")));
}

TEST_F(FileTest, CopyFileDurablyNeverWritesThroughWhatLiesAtTheTemporaryName) {
  // A link planted under the temporary name (the cache may be in /tmp), and a
  // whole file a crashed run left there: both are replaced, never written to.
  write("src.bin", "original bytes");
  write("victim", "someone else's");
  fs::create_directory(path("backup"));
  fs::create_symlink(path("victim"), path("backup/.tmp-1"));
  write("backup/.tmp-2", std::string(10000, 's'));
  ASSERT_TRUE(CopyFileDurably(path("src.bin"), path("backup/.tmp-1"), path("backup/a")).IsOk());
  ASSERT_TRUE(CopyFileDurably(path("src.bin"), path("backup/.tmp-2"), path("backup/b")).IsOk());
  EXPECT_EQ("someone else's", read(path("victim")));
  // Had the copy gone through the link, victim would hold its bytes and the rename would have
  // moved the link itself to backup/a.
  EXPECT_FALSE(fs::is_symlink(path("backup/a")));
  EXPECT_EQ("original bytes", read(path("backup/a")));
  EXPECT_EQ("original bytes", read(path("backup/b")));
  EXPECT_EQ((std::set<std::string>{"a", "b"}), namesIn(path("backup")));
}

TEST_F(FileTest, CopyFileDurablyFailuresLeaveTheDestinationAndNoTemporaryFile) {
  write("src.bin", "new");
  fs::create_directory(path("backup"));
  write("backup/dst", "old");
  fs::create_directories(path("backup/adir/x"));
  struct Case {
    std::string src, dst, want;
  };
  const Case cases[] = {
      {path("missing.bin"), path("backup/dst"), "open " + path("missing.bin") + ": No such file or directory"},
      // Copied and flushed, but a file cannot replace a directory.
      {path("src.bin"), path("backup/adir"), "rename " + path("backup/adir") + ": Is a directory"},
  };
  // The first case fails before anything is copied, the second at the final rename; both must
  // leave "old" in backup/dst and nothing at .tmp-1.
  for (const Case& c : cases) {
    const Error err = CopyFileDurably(c.src, path("backup/.tmp-1"), c.dst);
    EXPECT_EQ(c.want, err.Message()) << c.src << " -> " << c.dst;
    EXPECT_EQ((std::set<std::string>{"adir", "dst"}), namesIn(path("backup"))) << c.src << " -> " << c.dst;
    EXPECT_EQ("old", read(path("backup/dst")));
  }
}

// ---- UniqueFd ----

// True iff `fd` names an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, AMovedFromOwnerNeverClosesTheDescriptor) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  // Declared outside the block to outlive a and b. If a move left either of them holding raw, its
  // destructor would close it and the check after the block would fail.
  UniqueFd c;
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());  // a moved-from owner holds nothing
    EXPECT_EQ(-1, a.Get());
    EXPECT_EQ(raw, b.Get());
    c = std::move(b);
    EXPECT_EQ(raw, c.Get());
  }  // a and b end here, having given the descriptor up
  EXPECT_TRUE(isOpen(raw));
  c.Reset();
  // Checked straight after the close: a later open could be given the same number and look like
  // this one.
  EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFdTest, AssignmentResetAndCloseCloseTheOldDescriptor) {
  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Opened while first is still open, so the two numbers differ and closing one can be told from
  // closing the other.
  const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  UniqueFd a(first);
  a = UniqueFd(second);
  EXPECT_FALSE(isOpen(first));
  EXPECT_EQ(second, a.Get());

  a.Reset();
  EXPECT_FALSE(isOpen(second));
  EXPECT_FALSE(a.Valid());

  const int third = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(third, 0);
  a.Reset(third);
  EXPECT_EQ(0, a.Close());
  EXPECT_FALSE(isOpen(third));
  EXPECT_FALSE(a.Valid());
  EXPECT_EQ(0, a.Close());  // nothing held: nothing to close

  UniqueFd failed(-1);  // a failed open passed straight in
  EXPECT_FALSE(failed.Valid());
}

TEST(UniqueFdTest, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    EXPECT_EQ(raw, a.Release());
    EXPECT_FALSE(a.Valid());
  }
  // No owner is left to close raw, so the test must do it.
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

// ---- StringInSlice ----

TEST(StringInSliceTest, ExactCaseSensitiveMembership) {
  // The whole string has to match: a trailing space or other case fails, and "" is found only
  // where the list holds an empty element.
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
