#include "app/web/folders.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/util/file.h"
#include "app/web/http/engine.h"
#include "app/web/http/exchange.h"
#include "testutil/temp_dir.h"

namespace web {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = dir_.Path(); }

  void Touch(const std::string& rel) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << "x";
  }
  void MakeDir(const std::string& rel) { fs::create_directories(root_ + "/" + rel); }

  FolderListing List(const std::string& path, bool hidden = false, FolderLimits limits = {}) {
    FolderListing out;
    util::Error err = ListFolder(path, hidden, limits, &out);
    EXPECT_FALSE(err) << path << ": " << err.Message();
    return out;
  }

  static std::vector<std::string> Names(const FolderListing& l) {
    std::vector<std::string> names;
    for (const FolderEntry& f : l.Folders) names.push_back(f.Name);
    return names;
  }
  static const FolderEntry* Entry(const FolderListing& l, const std::string& name) {
    for (const FolderEntry& f : l.Folders) {
      if (f.Name == name) return &f;
    }
    return nullptr;
  }

  testutil::TempDir dir_;
  std::string root_;
};

TEST_F(FoldersTest, BadPathsAreRefusedWithTheirStatus) {
  Touch("file.png");
  struct Case {
    std::string path;
    std::string_view err;
    int status;
  } cases[] = {
      {"", kErrFolderNotAbsolute, 400},
      {"relative/dir", kErrFolderNotAbsolute, 400},
      {"./x", kErrFolderNotAbsolute, 400},
      {root_ + std::string("\0/etc", 5), kErrFolderNotAbsolute, 400},  // a NUL would name another folder
      {root_ + "/missing", kErrNoSuchFolder, 404},
      {root_ + "/missing/deeper", kErrNoSuchFolder, 404},
      {root_ + "/file.png", kErrNotAFolder, 404},
      {root_ + "/file.png/under", kErrNotAFolder, 404},
  };
  for (const Case& c : cases) {
    FolderListing out;
    util::Error err = ListFolder(c.path, false, {}, &out);
    EXPECT_TRUE(err.Is(c.err)) << c.path << ": " << err.Message();
    EXPECT_EQ(c.status, FolderErrorStatus(err)) << c.path;
  }
}

// What an include of the folder would take from it directly: image names in
// any case, hidden ones too, links to image files; never links to nothing,
// folders named like images, or anything deeper down.
TEST_F(FoldersTest, CountsTheImagesAnIncludeWouldTakeAndListsSubFolders) {
  for (const char* f : {"a.png", "b.JPG", "c.jpeg", ".hidden.png", "d.gif", "notes.txt", "png", "sub/1.png",
                        "sub/2.jpg", "sub/3.txt", "sub/deep/4.png", ".cache/5.png", "other/6.png"}) {
    Touch(f);
  }
  MakeDir("empty");
  MakeDir("folder.png");
  fs::create_symlink(root_ + "/a.png", root_ + "/link.png");
  fs::create_symlink(root_ + "/nothing.png", root_ + "/dangling.png");
  fs::create_symlink(root_ + "/sub", root_ + "/linked");
  fs::create_symlink("a.png", root_ + "/sub/rel.png");  // a relative link, resolved in its own folder

  FolderListing l = List(root_ + "//./sub/..");
  EXPECT_EQ(root_, l.Path);
  EXPECT_EQ(fs::path(root_).parent_path().string(), l.Parent);
  EXPECT_EQ(5, l.Images);  // a.png b.JPG c.jpeg .hidden.png link.png
  EXPECT_FALSE(l.Capped);
  EXPECT_FALSE(l.Truncated);
  EXPECT_EQ((std::vector<std::string>{"empty", "folder.png", "linked", "other", "sub"}), Names(l));
  EXPECT_EQ(0, Entry(l, "empty")->Images);
  EXPECT_EQ(0, Entry(l, "folder.png")->Images);
  EXPECT_EQ(2, Entry(l, "sub")->Images);  // 1.png 2.jpg; rel.png links to a file that is not there
  EXPECT_EQ(2, Entry(l, "linked")->Images);  // a link to a folder is listed and followed
  EXPECT_EQ(1, Entry(l, "other")->Images);
  for (const FolderEntry& f : l.Folders) {
    EXPECT_TRUE(f.ValidName && f.Readable && !f.Capped) << f.Name;
  }

  FolderListing withHidden = List(root_, true);
  EXPECT_EQ((std::vector<std::string>{".cache", "empty", "folder.png", "linked", "other", "sub"}), Names(withHidden));
  EXPECT_EQ(1, Entry(withHidden, ".cache")->Images);
}

TEST_F(FoldersTest, AFolderReachedThroughALinkIsReportedByItsRealPath) {
  Touch("real/x.png");
  fs::create_symlink(root_ + "/real", root_ + "/alias");
  FolderListing l = List(root_ + "/alias");
  EXPECT_EQ(root_ + "/real", l.Path);  // what the page includes: a link as an include root yields nothing
  EXPECT_EQ(root_, l.Parent);
  EXPECT_EQ(1, l.Images);

  FolderListing top = List("/");
  EXPECT_EQ("/", top.Path);
  EXPECT_EQ("", top.Parent);
}

TEST_F(FoldersTest, CountingAndListingStopAtTheirLimitsAndSaySo) {
  for (int i = 0; i < 5; ++i) Touch("many" + std::to_string(i) + ".png");
  for (const char* d : {"d1", "d2", "d3"}) MakeDir(d);
  for (int i = 0; i < 4; ++i) Touch("d1/" + std::to_string(i) + ".jpg");
  Touch("d2/one.png");

  FolderListing l = List(root_, false, {.maxFolders = 2, .countCap = 3, .scanBudget = 1000});
  EXPECT_EQ(3, l.Images);
  EXPECT_TRUE(l.Capped);
  EXPECT_TRUE(l.Truncated);
  EXPECT_EQ((std::vector<std::string>{"d1", "d2"}), Names(l));  // the first two in byte order
  EXPECT_EQ(3, Entry(l, "d1")->Images);
  EXPECT_TRUE(Entry(l, "d1")->Capped);
  EXPECT_EQ(1, Entry(l, "d2")->Images);
  EXPECT_FALSE(Entry(l, "d2")->Capped);

  // Exactly at the cap is not over it.
  FolderListing exact = List(root_ + "/d1", false, {.countCap = 4});
  EXPECT_EQ(4, exact.Images);
  EXPECT_FALSE(exact.Capped);
  EXPECT_FALSE(exact.Truncated);

  // The scan budget covers the folder and its sub-folders together: with
  // the folder's own 8 entries read, little is left for d1's 4.
  FolderListing budget = List(root_, false, {.scanBudget = 10});
  EXPECT_EQ(5, budget.Images);
  EXPECT_FALSE(budget.Capped);
  EXPECT_TRUE(budget.Truncated);
  EXPECT_TRUE(Entry(budget, "d1")->Capped);
  EXPECT_EQ(2, Entry(budget, "d1")->Images);
  EXPECT_TRUE(Entry(budget, "d2")->Capped);

  FolderListing cut = List(root_, false, {.scanBudget = 3});
  EXPECT_TRUE(cut.Capped);
  EXPECT_TRUE(cut.Truncated);
}

TEST_F(FoldersTest, ANameThatIsNotUtf8IsListedWithAFlag) {
  MakeDir("ok-\xC3\xA9t\xC3\xA9");
  MakeDir("bad-\xFF\xFE");
  MakeDir("half-\xC3");
  FolderListing l = List(root_);
  ASSERT_EQ(3u, l.Folders.size());
  EXPECT_FALSE(Entry(l, "bad-\xFF\xFE")->ValidName);
  EXPECT_FALSE(Entry(l, "half-\xC3")->ValidName);
  EXPECT_TRUE(Entry(l, "ok-\xC3\xA9t\xC3\xA9")->ValidName);
}

// Root reads every folder, so the refusal is tried on a thread running as
// another account. Linux keeps credentials per thread; the raw system calls
// change this thread's only (the C library's wrappers would change all).
TEST_F(FoldersTest, TheDeepCountTakesWhatAnIncludeTakes) {
  auto write = [&](const std::string& rel, size_t bytes) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << std::string(bytes, 'x');
  };
  write("a.png", 10);
  write("sub/deep/b.JPG", 200);
  write(".hidden/c.png", 3000);      // hidden folders are walked, as the include walks them
  write("folder.png/d.jpeg", 40000);  // a folder named like an image is a folder
  write("sub/notes.txt", 7);
  fs::create_symlink(root_ + "/a.png", root_ + "/sub/link.png");     // a link to a file counts, by its file's size
  fs::create_symlink(root_ + "/nothing.png", root_ + "/dangling.png");  // the include refuses it
  fs::create_symlink(root_ + "/sub", root_ + "/linked");             // not followed

  // What an include of the folder would register: the walk's finds that are
  // (or lead to) regular files.
  int64_t images = 0, bytes = 0;
  for (const auto& [path, info] : util::GrepImages({root_})) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ++images;
      bytes += st.st_size;
    }
  }
  const DeepCount d = CountDeep(root_, {});
  EXPECT_EQ(5, d.Images);
  EXPECT_EQ(10 + 200 + 3000 + 40000 + 10, d.Bytes);
  EXPECT_EQ(images, d.Images);
  EXPECT_EQ(bytes, d.Bytes);
  EXPECT_FALSE(d.Capped);

  // At either limit the count stops, and says so.
  const DeepCount few = CountDeep(root_, {.deepBudget = 3});
  EXPECT_TRUE(few.Capped);
  EXPECT_LT(few.Images, 5);
  const DeepCount late = CountDeep(root_, {.deepTime = std::chrono::milliseconds(0)});
  EXPECT_TRUE(late.Capped);
  EXPECT_EQ(0, late.Images);
}

TEST_F(FoldersTest, AnUnreadableFolderIsForbidden) {
  MakeDir("locked");
  Touch("locked/x.png");
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0755));
  ASSERT_EQ(0, ::chmod((root_ + "/locked").c_str(), 0333));  // may be entered, not read

  util::Error locked, parent;
  FolderListing parentListing;
  bool dropped = true;
  std::thread([&] {
    if (::geteuid() == 0) {
      const long nobody = 65534;
      dropped = ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, nobody, nobody, nobody) == 0 &&
                ::syscall(SYS_setresuid, nobody, nobody, nobody) == 0;
      if (!dropped) return;
    }
    FolderListing l;
    locked = ListFolder(root_ + "/locked", false, {}, &l);
    parent = ListFolder(root_, false, {}, &parentListing);
  }).join();
  ASSERT_TRUE(dropped);
  ASSERT_EQ(0, ::chmod((root_ + "/locked").c_str(), 0755));  // so the directory can be removed

  EXPECT_TRUE(locked.Is(kErrFolderForbidden)) << locked.Message();
  EXPECT_EQ(403, FolderErrorStatus(locked));
  ASSERT_FALSE(parent) << parent.Message();
  const FolderEntry* entry = Entry(parentListing, "locked");
  ASSERT_NE(nullptr, entry);
  EXPECT_FALSE(entry->Readable);
  EXPECT_EQ(0, entry->Images);
}

// The route: the reply's JSON, the home folder as the default, and the
// errors as short texts.
class FoldersRouteTest : public FoldersTest {
 protected:
  void SetUp() override {
    FoldersTest::SetUp();
    engine_.GET("/folders", "folders", Folders);
    const char* home = std::getenv("HOME");
    if (home != nullptr) savedHome_ = home;
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  http::testing::Reply Get(const std::string& target) { return http::testing::Exchange(engine_, "GET", target); }

  http::testing::ReleaseMode release_;
  http::Engine engine_;
  std::optional<std::string> savedHome_;
};

TEST_F(FoldersRouteTest, RepliesWithTheListingAsJson) {
  Touch("a.png");
  Touch("sub/b.jpg");
  MakeDir(".hidden");
  MakeDir("bad-\xFF");
  const std::string escaped = http::EscapePath(root_);
  http::testing::Reply r = Get("/folders?path=" + escaped);
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_EQ("application/json; charset=utf-8", r.headers.Get("Content-Type"));
  const std::string parent = fs::path(root_).parent_path().string();
  EXPECT_EQ(R"({"folders":[{"images":0,"name":"bad-\ufffd","notUtf8":true},{"images":1,"name":"sub"}],"images":1,)"
            R"("parent":")" + parent + R"(","path":")" + root_ + R"(","truncated":false})" + "\n",
            r.body);

  r = Get("/folders?hidden=1&path=" + escaped);
  EXPECT_NE(std::string::npos, r.body.find(R"({"images":0,"name":".hidden"})")) << r.body;

  // No path: the home folder.
  ::setenv("HOME", (root_ + "/sub").c_str(), 1);
  r = Get("/folders");
  EXPECT_NE(std::string::npos, r.body.find(R"("images":1,"parent":")" + root_ + R"(","path":")" + root_ + "/sub\""))
      << r.body;

  r = Get("/folders?path=/");
  EXPECT_NE(std::string::npos, r.body.find(R"("parent":null,"path":"/")")) << r.body;

  // deep=1 adds what an include would take from the folder and all below it.
  r = Get("/folders?deep=1&path=" + escaped);
  EXPECT_EQ(0u, r.body.find(R"({"deep":{"bytes":2,"capped":false,"images":2},"folders":)")) << r.body;
}

TEST_F(FoldersRouteTest, ErrorsAreShortTexts) {
  struct Case {
    std::string target;
    int status;
    std::string_view text;
  } cases[] = {
      {"/folders?path=relative", 400, kErrFolderNotAbsolute},
      {"/folders?path=%zz", 400, kErrFolderBadQuery},
      {"/folders?path=" + root_ + "/missing", 404, kErrNoSuchFolder},
  };
  for (const Case& c : cases) {
    http::testing::Reply r = Get(c.target);
    EXPECT_EQ(c.status, r.status) << c.target;
    EXPECT_EQ("text/plain; charset=utf-8", r.headers.Get("Content-Type")) << c.target;
    EXPECT_EQ(std::string(c.text) + "\n", r.body) << c.target;
  }
}

}  // namespace
}  // namespace web
