#include "app/task/image_model.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <tuple>

#include <sys/xattr.h>
#include <unistd.h>

#include "app/task/work_copy.h"
#include "app/util/img/image.h"
#include "app/util/img/png_meta.h"
#include "app/util/path.h"
#include "app/util/put_back.h"
#include "task_fixture.h"

namespace task {
namespace {

// What a test does just before a put-back's exchange, and an exchange the
// file system refuses.
std::function<void()> beforeExchange;
void runBeforeExchange() {
  if (beforeExchange) beforeExchange();
}
int refuseExchange(int, const char*, const char*) {
  errno = EINVAL;
  return -1;
}

class TaskImageTest : public TaskTest {
 protected:
  std::shared_ptr<TaskImage> NewImage(const std::string& path) {
    return TaskImage::NewTaskImage(path, static_cast<int64_t>(std::filesystem::file_size(path)), dirs_);
  }
  std::string BackupOf(const std::string& path) { return (root_ / "cache" / "backup" / CacheName(path)).string(); }
  // The image a new run of the service makes of the file at `path`.
  std::shared_ptr<TaskImage> Reopen(const std::string& path) {
    return TaskImage::OpenTaskImage(path, path, static_cast<int64_t>(std::filesystem::file_size(path)), dirs_);
  }
  static int64_t MtimeNs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }
  static void SetMtime(const std::string& path, int64_t sec) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 123456789}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  }
  // A tool call as Calls() has it, with the private copy it names spelled
  // "<copy>" (checking it is one: CACHEDIR/jobs/<job>/image.<ext>).
  std::string Shape(const std::string& call) {
    static const std::regex copy("[^ =]*/cache/jobs/job-[0-9]+-[0-9]+/image\\.(png|jpg)");
    std::string shaped = std::regex_replace(call, copy, "<copy>");
    EXPECT_EQ(std::string::npos, call.find((root_ / "images").string())) << call;
    return shaped;
  }
  BackupRecord RecordOf(const std::string& path) {
    BackupRecord r;
    EXPECT_EQ(RecordRead::kOk, ReadRecord(RecordPathOf(BackupOf(path)), &r));
    return r;
  }
  // A real, decodable PNG of one grey level, for thumbnails.
  static std::string GreyPng(int width, int height, uint8_t level) {
    img::Image pic;
    pic.width = width, pic.height = height, pic.kind = img::PixelKind::kNRGBA8;
    pic.pix.assign(static_cast<size_t>(width) * height * 4, level);
    std::vector<uint8_t> png;
    EXPECT_TRUE(img::PNGImageToBytes(pic, &png).IsOk());
    return std::string(png.begin(), png.end());
  }
  // The names in the photo folder, sorted.
  std::vector<std::string> PhotoFolder() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "images")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  void TearDown() override {
    TaskImage::SetRollbackCopyForTesting(nullptr);
    util::SetExchangeForTesting(nullptr);
    util::SetBeforeExchangeForTesting(nullptr);
    beforeExchange = nullptr;
    TaskTest::TearDown();
  }
};

TEST_F(TaskImageTest, IdsAreConsecutiveDecimalTexts) {
  auto a = TaskImage::NewTaskImage("/a", 1, dirs_);
  auto b = TaskImage::NewTaskImage("/b", 1, dirs_);
  // Compares the two ids with each other and not with fixed numbers, as earlier tests in the same
  // process may have made images too.
  EXPECT_EQ(std::to_string(std::stoll(a->ID) + 1), b->ID);
  // The bytes 2F 61 are 16 bits, which give three Base64 characters and one "=" of padding.
  EXPECT_EQ("L2E=", CacheName("/a"));
}

TEST_F(TaskImageTest, PngChainIsChosenByColourProfile) {
  const std::string plain = WriteImage("plain.png", PngBytes());
  const std::string profiled = WriteImage("profiled.png", PngBytes("sRGB"));
  ASSERT_TRUE(NewImage(plain)->Compress().IsOk());
  ASSERT_TRUE(NewImage(profiled)->Compress().IsOk());
  std::vector<std::string> shapes;
  for (const std::string& call : Calls()) shapes.push_back(Shape(call));
  EXPECT_EQ((std::vector<std::string>{
                "pngquant-mod <copy> --output=<copy> --quality=10-98 -f",
                "advpng -z -3 <copy>",
                "pngquant-mod <copy> --output=<copy> --quality=10-98 -f",
                "advdef -z -3 <copy>",
            }),
            shapes);
}

TEST_F(TaskImageTest, ContentDecidesTheChainNotTheName) {
  const std::string jpeg = WriteImage("photo.png", JpegBytes());
  const std::string png = WriteImage("x.jpg", PngBytes());
  auto j = NewImage(jpeg);
  ASSERT_TRUE(j->Compress().IsOk());
  ASSERT_TRUE(NewImage(png)->Compress().IsOk());
  auto calls = Calls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 <copy>", Shape(calls[0]));
  EXPECT_NE(std::string::npos, calls[0].find("/image.jpg"));  // named by its content's format
  EXPECT_EQ(0u, Shape(calls[1]).find("pngquant-mod <copy>"));
  EXPECT_NE(std::string::npos, calls[1].find("/image.png"));
  // The JPEG was rewritten from the tool's standard output.
  EXPECT_EQ(JpegBytes().substr(0, JpegBytes().size() / 2), ReadFile(jpeg));
  EXPECT_TRUE(j->IsCompressed());
  EXPECT_EQ(j->OriginalSize / 2, j->CompressedSize());
  EXPECT_EQ(JpegBytes(), ReadFile(BackupOf(jpeg)));
}

TEST_F(TaskImageTest, UnsupportedContentIsRefusedWithoutBackup) {
  // The name is x.png in each case, so the error can come from the content alone. Two bytes are
  // too few to name a format, and the message then ends after its fixed part.
  const std::pair<std::string, std::string> cases[] = {
      {"GIF89a-----------", std::string(kErrNotSupportedFormat) + "gif"},
      {"BM--------", std::string(kErrNotSupportedFormat) + "bmp"},
      {"ab", std::string(kErrNotSupportedFormat)},
  };
  for (const auto& [content, want] : cases) {
    const std::string path = WriteImage("x.png", content);
    util::Error err = NewImage(path)->Compress();
    EXPECT_EQ(want, err.Message());
    EXPECT_EQ(content, ReadFile(path));
  }
  // The image claims 10 bytes but there is no file to read, which gives the same bare message as
  // content of no known format.
  auto missing = TaskImage::NewTaskImage((root_ / "images/gone.png").string(), 10, dirs_);
  EXPECT_EQ(kErrNotSupportedFormat, missing->Compress().Message());
  // The folder itself must be absent: the format is checked before a backup is prepared, so a
  // refused file leaves no trace in the cache.
  EXPECT_FALSE(std::filesystem::exists(root_ / "cache" / "backup"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(TaskImageTest, AResultNoSmallerThanWhatWasBackedUpIsDropped) {
  // Saved smaller after it was included: a result smaller than the file at
  // inclusion but larger than the one backed up must not replace it.
  WriteDefaultTools();
  WriteTool("pngquant-mod", "head -c 100 /dev/zero >> \"$1\"");
  const std::string path = WriteImage("shrunk.png", PngBytes("", 4000));
  auto image = NewImage(path);
  const std::string smaller = PngBytes("", 10);
  testutil::WriteFile(path, smaller);
  ASSERT_LT(smaller.size() + 100, static_cast<size_t>(image->OriginalSize));
  EXPECT_EQ(kErrCompressLarger, image->Compress().Message());
  EXPECT_EQ(smaller, ReadFile(path));
  EXPECT_FALSE(image->IsCompressed());
}

TEST_F(TaskImageTest, AFailedOrNotSmallerResultWritesNothingAtThePath) {
  struct Case {
    std::string name;
    std::string tool, body;    // the one tool that misbehaves, and how
    std::string file, content;
    std::string_view error;    // the exact error; empty: any failure
    bool sizeIsMeasured;       // CompressedSize holds the size the chain left
  };
  const Case cases[] = {
      // Same size, different bytes.
      {"not smaller", "pngquant-mod", "tr x y < \"$1\" > \"$1.t\"; mv \"$1.t\" \"$1\"", "same.png", PngBytes(),
       kErrCompressLarger, true},
      // The second tool damages its copy, then fails.
      {"failing second tool", "advpng",
       "head -c 10 \"$3\" > \"$3.t\"; mv \"$3.t\" \"$3\"; echo broken >&2; exit 3", "fail.png", PngBytes(), {}, false},
      // An empty result is a failure, not a success.
      {"empty JPEG result", "cjpeg-mod", "exit 0", "e.jpg", JpegBytes(), {}, false},
      {"empty PNG result", "pngquant-mod", ": > \"$1\"", "e.png", PngBytes(), kErrEmptyResult, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDefaultTools();
    WriteTool(c.tool, c.body);
    const std::string path = WriteImage(c.file, c.content);
    SetMtime(path, 1400000000);
    struct stat before {}, after {};
    ASSERT_EQ(0, ::stat(path.c_str(), &before));
    auto image = NewImage(path);
    util::Error err = image->Compress();
    EXPECT_FALSE(err.IsOk());
    if (!c.error.empty()) {
      EXPECT_EQ(c.error, err.Message());
    }
    // The very same file, never written: same inode, times and bytes.
    ASSERT_EQ(0, ::stat(path.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
    EXPECT_EQ(c.content, ReadFile(path));
    EXPECT_EQ(c.content, ReadFile(BackupOf(path)));
    EXPECT_EQ(RecordState::kRestored, RecordOf(path).state);
    EXPECT_FALSE(image->IsCompressed());
    if (c.sizeIsMeasured) {
      EXPECT_EQ(image->OriginalSize, image->CompressedSize());  // holds the measured size
    }
    EXPECT_EQ(path, image->OriginalImagePath());
    EXPECT_EQ("", image->CompressedImagePath());
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "cache" / "jobs"));
    std::filesystem::remove(path);
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "images"));  // nothing else was made beside it
  }
}

TEST_F(TaskImageTest, TheToolsRunOnAPrivateCopyWithTheirUsualArguments) {
  // Each tool also notes its file's folder and that folder's mode.
  WriteTool("pngquant-mod", "stat -c '%a' \"$(dirname \"$1\")\" >> " + (root_ / "modes.log").string() +
                                "\nhead -c $(( $(wc -c < \"$1\") / 2 )) \"$1\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"");
  const std::string png = WriteImage("p.png", PngBytes());
  const std::string jpg = WriteImage("j.jpg", JpegBytes());
  ASSERT_TRUE(NewImage(png)->Compress().IsOk());
  ASSERT_TRUE(NewImage(jpg)->Compress().IsOk());
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(3u, calls.size());
  const std::string jobs = (root_ / "cache" / "jobs").string() + "/";
  // The same arguments in the same order, naming a copy in a job folder.
  auto copyIn = [&](const std::string& call, const std::string& prefix, const std::string& name) {
    EXPECT_EQ(0u, call.find(prefix + jobs)) << call;
    const size_t at = prefix.size() + jobs.size();
    const std::string rest = call.substr(at);
    const std::string job = rest.substr(0, rest.find('/'));
    EXPECT_FALSE(job.empty());
    return jobs + job + "/" + name;
  };
  const std::string copy = copyIn(calls[0], "pngquant-mod ", "image.png");
  EXPECT_EQ("pngquant-mod " + copy + " --output=" + copy + " --quality=10-98 -f", calls[0]);
  EXPECT_EQ("advpng -z -3 " + copy, calls[1]);
  const std::string jcopy =
      copyIn(calls[2], "cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 ", "image.jpg");
  EXPECT_EQ("cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 " + jcopy, calls[2]);
  EXPECT_NE(util::DirName(copy), util::DirName(jcopy));
  EXPECT_EQ("700\n", ReadFile((root_ / "modes.log").string()));
  // The job folders go with their jobs; the photo folder holds the photos.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "cache" / "jobs"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_ / "images")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"j.jpg", "p.png"}), names);
}

TEST_F(TaskImageTest, SizeIsComparedWithTheSizeBackedUp) {
  // The file grew after inclusion: what the result must beat, and what the
  // listing tells the saving from, is the file that was backed up.
  const std::string path = WriteImage("grown.png", PngBytes());
  auto image = NewImage(path);
  const std::string grown = PngBytes("", 5000);
  WriteImage("grown.png", grown);
  ASSERT_LT(image->OriginalSize * 2, static_cast<int64_t>(grown.size()));  // half of it is larger than at inclusion
  ASSERT_TRUE(image->Compress().IsOk());
  EXPECT_EQ(static_cast<int64_t>(grown.size()), image->ListedOriginalSize());
  EXPECT_EQ(static_cast<int64_t>(grown.size()) / 2, image->CompressedSize());
}

// Follows one image through its whole cycle. While it is compressed the original is served from
// the backup; after the restore it is served from the path again, the compressed path is empty and
// the size is back to 0. A repeated step in either direction is refused with its own error.
TEST_F(TaskImageTest, CompressRestoreAndRestoreAgain) {
  const std::string original = PngBytes();
  const std::string path = WriteImage("r.png", original);
  auto image = NewImage(path);
  ASSERT_TRUE(image->Compress().IsOk());
  EXPECT_EQ(BackupOf(path), image->OriginalImagePath());
  EXPECT_EQ(path, image->CompressedImagePath());
  EXPECT_EQ(kErrAlreadyCompressed, image->Compress().Message());
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
  EXPECT_EQ(0, image->CompressedSize());
  EXPECT_EQ(path, image->OriginalImagePath());
  EXPECT_EQ("", image->CompressedImagePath());
  EXPECT_EQ(kErrNotCompressed, image->Restore().Message());
}

TEST_F(TaskImageTest, PermissionBitsSurviveTheChainAndAFailure) {
  const std::string ok = WriteImage("private.png", PngBytes());
  const std::string larger = WriteImage("private-large.png", PngBytes());
  ::chmod(ok.c_str(), 0600);
  ::chmod(larger.c_str(), 0640);
  ASSERT_TRUE(NewImage(ok)->Compress().IsOk());
  EXPECT_EQ(0600u, ModeOf(ok));
  WriteTool("advpng", "cat \"$3\" \"$3\" \"$3\" > \"$3.t\"; mv \"$3.t\" \"$3\"");
  EXPECT_EQ(kErrCompressLarger, NewImage(larger)->Compress().Message());
  EXPECT_EQ(0640u, ModeOf(larger));
}

// A symbolic link is refused for what the name itself is. A hard link is a regular file with a
// link count of 2, and as that count belongs to the file and not to a name, the target is refused
// as well.
TEST_F(TaskImageTest, LinksAreNotCompressed) {
  const std::string original = PngBytes();
  const std::string target = WriteImage("target.png", original);
  const std::string symlink = (root_ / "images" / "link.png").string();
  const std::string hardlink = (root_ / "images" / "hard.png").string();
  std::filesystem::create_symlink(target, symlink);
  std::filesystem::create_hard_link(target, hardlink);
  EXPECT_EQ(kErrNotRegularFile, TaskImage::NewTaskImage(symlink, 100000, dirs_)->Compress().Message());
  EXPECT_EQ(kErrHardLinked, NewImage(hardlink)->Compress().Message());
  EXPECT_EQ(kErrHardLinked, NewImage(target)->Compress().Message());
  EXPECT_EQ(original, ReadFile(target));
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(root_ / "cache" / "backup"));
}

TEST_F(TaskImageTest, FailedBackupLeavesTheFileUntouched) {
  const std::string path = WriteImage("nobackup.png", PngBytes());
  std::filesystem::create_directories(root_ / "cache");
  // A regular file where the folder should be makes the backup fail whatever rights the test runs
  // with, which taking away permissions would not do for root.
  testutil::WriteFile((root_ / "cache" / "backup").string(), "not a folder");
  auto image = NewImage(path);
  EXPECT_FALSE(image->Compress().IsOk());
  EXPECT_EQ(PngBytes(), ReadFile(path));
  // The tools may start only once the backup exists; otherwise a failure in the chain could not be
  // undone.
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(image->IsCompressed());
}

TEST_F(TaskImageTest, AFileChangedDuringCompressionIsLeftAsItIsAndItsBackupKept) {
  const std::string original = PngBytes();
  const std::string path = (root_ / "images" / "saved.png").string();
  const std::string victim = WriteImage("private/precious.txt", "the owner's private file");
  const std::string newVersion = PngBytes("", 600);
  const std::string source = (root_ / "new-version").string();
  testutil::WriteFile(source, newVersion);
  const std::string saveInPlace = "cat '" + source + "' > '" + path + "'";
  const std::string saveByRename = "cp '" + source + "' '" + path + ".new' && mv '" + path + ".new' '" + path + "'";
  const std::string swapInLink = "mv '" + path + "' '" + path + ".moved' && ln -s '" + victim + "' '" + path + "'";
  struct Case {
    std::string name;
    std::string tool;  // the tool during which the file changes, or "" for just before the put-back
    std::string save;  // the shell command that changes it
    bool link;         // a link takes the file's place
  };
  const Case cases[] = {
      {"rewritten in place while the quantiser runs", "pngquant-mod", saveInPlace, false},
      {"saved by rename between the tools", "advpng", saveByRename, false},
      {"rewritten in place just before the put-back", "", saveInPlace, false},
      {"saved by rename just before the put-back", "", saveByRename, false},
      {"a link swapped in just before the put-back", "", swapInLink, true},
  };
  for (bool exchange : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (exchange ? "" : ", no exchange on this file system"));
      std::filesystem::remove(path);
      std::filesystem::remove(path + ".moved");
      std::filesystem::remove_all(root_ / "cache");
      WriteDefaultTools();
      util::SetExchangeForTesting(exchange ? nullptr : refuseExchange);
      if (c.tool == "pngquant-mod") {
        WriteTool(c.tool,
                  c.save + "\nhead -c $(( $(wc -c < \"$1\") / 2 )) \"$1\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"");
      } else if (!c.tool.empty()) {
        WriteTool(c.tool, c.save);
      } else {
        beforeExchange = [&] { ASSERT_EQ(0, std::system(c.save.c_str())); };
        util::SetBeforeExchangeForTesting(runBeforeExchange);
      }
      WriteImage("saved.png", original);
      auto image = NewImage(path);
      EXPECT_EQ(kErrFileChanged, image->Compress().Message());
      beforeExchange = nullptr;
      EXPECT_FALSE(image->IsCompressed());
      if (c.link) {
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_EQ(original, ReadFile(path + ".moved"));
      } else {
        EXPECT_EQ(newVersion, ReadFile(path));
      }
      EXPECT_EQ("the owner's private file", ReadFile(victim));
      EXPECT_EQ(RecordState::kChanged, RecordOf(path).state);
      EXPECT_EQ(original, ReadFile(BackupOf(path) + ".1"));  // kept for good
      EXPECT_TRUE(std::filesystem::is_empty(root_ / "cache" / "jobs"));
      std::vector<std::string> expected = {"private", "saved.png"};
      if (c.link) expected.push_back("saved.png.moved");
      EXPECT_EQ(expected, PhotoFolder());
      if (c.link) continue;
      // The next compression takes the new version as an original.
      WriteDefaultTools();
      auto again = NewImage(path);
      ASSERT_TRUE(again->Compress().IsOk());
      EXPECT_EQ(newVersion, ReadFile(BackupOf(path)));
      EXPECT_EQ(original, ReadFile(BackupOf(path) + ".1"));
      EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".2"));
      ASSERT_TRUE(again->Restore().IsOk());
      EXPECT_EQ(newVersion, ReadFile(path));
    }
  }
}

TEST_F(TaskImageTest, WithoutAnExchangeTheResultIsRenamedOverTheCheckedFile) {
  util::SetExchangeForTesting(refuseExchange);
  const std::string original = PngBytes();
  const std::string path = WriteImage("plain.png", original);
  ::chmod(path.c_str(), 0640);
  auto image = NewImage(path);
  ASSERT_TRUE(image->Compress().IsOk());
  EXPECT_EQ(original.substr(0, original.size() / 2), ReadFile(path));
  EXPECT_EQ(0640u, ModeOf(path));
  EXPECT_EQ(RecordState::kCompressed, RecordOf(path).state);
  EXPECT_EQ((std::vector<std::string>{"plain.png"}), PhotoFolder());
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
}

TEST_F(TaskImageTest, GroupAndExtendedAttributesSurviveCompressAndRestore) {
  const std::string original = PngBytes();
  const std::string path = WriteImage("tagged.png", original);
  ::chmod(path.c_str(), 0640);
  if (::setxattr(path.c_str(), "user.note", "holiday", 7, 0) != 0) {
    GTEST_SKIP() << "this folder's file system takes no user.* attributes: " << std::strerror(errno);
  }
  // A group other than our own, where we may give one (as root).
  const gid_t group = ::getegid() == 0 ? 100 : ::getegid();
  ASSERT_EQ(0, ::chown(path.c_str(), static_cast<uid_t>(-1), group));
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(group, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    char value[32] = {};
    EXPECT_EQ(7, ::getxattr(path.c_str(), "user.note", value, sizeof value));
    EXPECT_STREQ("holiday", value);
  };
  auto image = NewImage(path);
  ASSERT_TRUE(image->Compress().IsOk());
  EXPECT_NE(original, ReadFile(path));
  check("compressed");
  const BackupRecord r = RecordOf(path);
  EXPECT_EQ(static_cast<int64_t>(group), r.attrs.gid);
  EXPECT_EQ((std::vector<util::XAttr>{{"user.note", "holiday"}}), r.attrs.xattrs);
  // Restored from the record, not from whatever the compressed file carries now.
  ASSERT_EQ(0, ::removexattr(path.c_str(), "user.note"));
  ASSERT_EQ(0, ::chown(path.c_str(), static_cast<uid_t>(-1), ::getegid() == 0 ? 0 : group));
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
  check("restored");
}

TEST_F(TaskImageTest, AnInterruptedCompressionIsSettledByWhatLiesAtThePath) {
  const std::string original = PngBytes();
  const std::string path = WriteImage("cut.png", original);
  ASSERT_TRUE(NewImage(path)->Compress().IsOk());
  const std::string output = ReadFile(path);
  const BackupRecord done = RecordOf(path);
  ASSERT_FALSE(done.putBackName.empty());
  const std::string temp = (root_ / "images" / done.putBackName).string();
  struct Case {
    std::string name;
    bool resultKnown;        // the record holds the result's hash
    std::string atPath;      // what lies at the path
    std::string atTemp;      // under the put-back name ("": nothing)
    RecordState settled;
    std::string pathAfter;
    bool tempRemains;
  };
  const Case cases[] = {
      {"the tools were running", false, original, "", RecordState::kRestored, original, false},
      {"the user saved while the tools ran", false, "new version", "", RecordState::kChanged, "new version", false},
      {"the result was being written", true, original, output.substr(0, 10), RecordState::kRestored, original, true},
      {"the result was written", true, original, output, RecordState::kRestored, original, false},
      // The result is in place: the job is done, only its record was not.
      {"the names were exchanged", true, output, original, RecordState::kCompressed, output, false},
      {"the result was in place", true, output, "", RecordState::kCompressed, output, false},
      {"the user saved, the result was written", true, "new version", output, RecordState::kChanged, "new version",
       false},
      // Saved just before the exchange, which found it; cut short before
      // swapping back: the saved version goes back to its name.
      {"the user saved, the swap back was cut short", true, output, "saved just before", RecordState::kChanged,
       "saved just before", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(path, c.atPath);
    std::filesystem::remove(temp);
    if (!c.atTemp.empty()) testutil::WriteFile(temp, c.atTemp);
    BackupRecord r = done;
    r.state = RecordState::kCompressing;
    if (!c.resultKnown) r.sha256.clear();
    ASSERT_TRUE(WriteRecord(RecordPathOf(BackupOf(path)), r).IsOk());
    std::filesystem::remove(BackupOf(path) + ".1");
    std::filesystem::remove(BackupOf(path) + ".1.rec");
    RecoverInterrupted(config_.CacheDir);
    EXPECT_EQ(c.settled, RecordOf(path).state);
    EXPECT_EQ(c.pathAfter, ReadFile(path));
    EXPECT_EQ(c.tempRemains, std::filesystem::exists(temp));  // only what is provably the service's goes
    EXPECT_EQ(original, ReadFile(BackupOf(path)));
    EXPECT_EQ(c.settled == RecordState::kChanged, std::filesystem::exists(BackupOf(path) + ".1"));
  }
}

TEST_F(TaskImageTest, AnInterruptedRestoreWritesOnlyOverWhatItCanIdentify) {
  const std::string original = PngBytes();
  const std::string path = WriteImage("restoring.png", original);
  ASSERT_TRUE(NewImage(path)->Compress().IsOk());
  const std::string output = ReadFile(path);
  BackupRecord restoring = RecordOf(path);
  restoring.state = RecordState::kRestoring;
  struct Case {
    std::string name;
    std::optional<std::string> atPath;  // nullopt: nothing there
    RecordState settled;
    std::string pathAfter;
  };
  const Case cases[] = {
      {"the output was there still", output, RecordState::kRestored, original},
      {"the original was back", original, RecordState::kRestored, original},
      {"nothing was there", std::nullopt, RecordState::kRestored, original},
      {"the copy back rewrote the file in place", original.substr(0, 100), RecordState::kRestored, original},
      {"the user saved a new photo", "the user's new photo", RecordState::kChanged, "the user's new photo"},
      {"the user saved one of the output's size", std::string(output.size(), 'u'), RecordState::kChanged,
       std::string(output.size(), 'u')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.atPath) testutil::WriteFile(path, *c.atPath);
    std::filesystem::remove(BackupOf(path) + ".1");
    std::filesystem::remove(BackupOf(path) + ".1.rec");
    ASSERT_TRUE(WriteRecord(RecordPathOf(BackupOf(path)), restoring).IsOk());
    RecoverInterrupted(config_.CacheDir);
    EXPECT_EQ(c.settled, RecordOf(path).state);
    EXPECT_EQ(c.pathAfter, ReadFile(path));
    EXPECT_EQ(original, ReadFile(BackupOf(path)));
    // What it may not write over stays, and so does the original, for good.
    EXPECT_EQ(c.settled == RecordState::kChanged, std::filesystem::exists(BackupOf(path) + ".1"));
    EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".edit-1"));
    EXPECT_FALSE(Reopen(path)->IsCompressed());
  }

  // Asked for, a restore keeps such a file and puts the original back.
  testutil::WriteFile(path, original);
  auto image = NewImage(path);
  ASSERT_TRUE(image->Compress().IsOk());
  restoring = RecordOf(path);
  restoring.state = RecordState::kRestoring;
  ASSERT_TRUE(WriteRecord(RecordPathOf(BackupOf(path)), restoring).IsOk());
  testutil::WriteFile(path, "saved again");
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
  EXPECT_EQ("saved again", ReadFile(BackupOf(path) + ".edit-1"));
}

TEST_F(TaskImageTest, ADamagedOrMissingBackupIsNeverPutBack) {
  struct Case {
    std::string name;
    std::function<void(const std::string& backup)> spoil;
    bool seenAtInclude;  // its size tells already
  };
  const Case cases[] = {
      {"short", [](const std::string& b) { testutil::WriteFile(b, ReadFile(b).substr(0, 512)); }, true},
      {"same size, other bytes",
       [](const std::string& b) {
         std::string text = ReadFile(b);
         text[text.size() / 2] ^= 1;
         testutil::WriteFile(b, text);
       },
       false},
      {"missing", [](const std::string& b) { std::filesystem::remove(b); }, true},
  };
  for (const Case& c : cases) {
    for (const bool atStart : {false, true}) {
      SCOPED_TRACE(c.name + (atStart ? ", an interrupted restore at start-up" : ", a restore"));
      const std::string path = WriteImage(c.name + (atStart ? "-start" : "") + ".png", PngBytes("", 3000));
      ASSERT_TRUE(NewImage(path)->Compress().IsOk());
      const std::string output = ReadFile(path);
      c.spoil(BackupOf(path));
      const bool backupExists = std::filesystem::exists(BackupOf(path));
      const std::string damaged = backupExists ? ReadFile(BackupOf(path)) : "";
      if (atStart) {
        BackupRecord r = RecordOf(path);
        r.state = RecordState::kRestoring;
        ASSERT_TRUE(WriteRecord(RecordPathOf(BackupOf(path)), r).IsOk());
        RecoverInterrupted(config_.CacheDir);
        EXPECT_EQ(output, ReadFile(path));
        EXPECT_EQ(RecordState::kCompressed, RecordOf(path).state);
      }
      auto image = Reopen(path);
      ASSERT_TRUE(image->IsCompressed());
      EXPECT_FALSE(image->NeedsRecovery());
      EXPECT_EQ(c.seenAtInclude, !image->OriginalUnavailable().empty()) << image->OriginalUnavailable();
      const util::Error err = image->Restore();
      EXPECT_TRUE(IsOriginalUnavailable(err)) << err.Message();
      EXPECT_NE(std::string::npos, err.Message().find(BackupOf(path))) << err.Message();
      EXPECT_EQ(output, ReadFile(path));  // the current file is kept
      EXPECT_TRUE(image->IsCompressed());
      EXPECT_EQ(err.Message(), image->OriginalUnavailable());
      // Never backed up as an original, never compressed again.
      const size_t calls = Calls().size();
      EXPECT_EQ(kErrAlreadyCompressed, image->Compress().Message());
      EXPECT_TRUE(NewImage(path)->Compress().IsOk());
      EXPECT_EQ(calls, Calls().size());
      EXPECT_EQ(backupExists, std::filesystem::exists(BackupOf(path)));
      if (backupExists) EXPECT_EQ(damaged, ReadFile(BackupOf(path)));
      EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".1"));
      EXPECT_EQ(RecordState::kCompressed, RecordOf(path).state);
    }
  }
}

TEST_F(TaskImageTest, ARecordOfAnEarlierVersionIsCheckedBySizeAndStillRestores) {
  const std::string original = PngBytes("", 2000);
  for (const bool shortBackup : {false, true}) {
    SCOPED_TRACE(shortBackup ? "short backup" : "whole backup");
    const std::string path = WriteImage(shortBackup ? "old-short.png" : "old.png", original);
    ASSERT_TRUE(NewImage(path)->Compress().IsOk());
    const std::string output = ReadFile(path);
    // As an earlier version wrote it: no hash of the original, no put-back name.
    std::string text = ReadFile(RecordPathOf(BackupOf(path)));
    text = std::regex_replace(text, std::regex("original_sha256 [0-9a-f]+\n|put_back_name [^\n]+\n"), "");
    ASSERT_EQ(std::string::npos, text.find("original_sha256"));
    testutil::WriteFile(RecordPathOf(BackupOf(path)), text);
    if (shortBackup) testutil::WriteFile(BackupOf(path), original.substr(0, 100));
    auto image = Reopen(path);
    ASSERT_TRUE(image->IsCompressed());
    EXPECT_EQ(shortBackup, IsOriginalUnavailable(image->Restore()));
    EXPECT_EQ(shortBackup ? output : original, ReadFile(path));
  }
}

TEST_F(TaskImageTest, ARecordThatCannotBeWrittenAfterTheFileChangedIsHeldUntilItCanBe) {
  const std::string original = PngBytes("", 2000);
  const std::string path = WriteImage("held.png", original);
  const std::string rec = RecordPathOf(BackupOf(path));
  // A folder at the record's name: no record can replace it.
  auto block = [&] {
    std::filesystem::remove(rec);
    std::filesystem::create_directories(rec + "/x");
  };
  auto unblock = [&] { std::filesystem::remove_all(rec); };

  // The first record cannot be written: nothing has touched the file yet.
  block();
  EXPECT_FALSE(NewImage(path)->Compress().IsOk());
  EXPECT_EQ(original, ReadFile(path));
  EXPECT_EQ(PhotoFolder(), std::vector<std::string>{"held.png"});
  unblock();
  EXPECT_FALSE(Reopen(path)->IsCompressed());

  // The result is in place, but the record cannot say so.
  beforeExchange = block;
  util::SetBeforeExchangeForTesting(runBeforeExchange);
  auto image = NewImage(path);
  ASSERT_TRUE(image->Compress().IsOk());
  util::SetBeforeExchangeForTesting(nullptr);
  const std::string output = ReadFile(path);
  EXPECT_NE(original, output);
  EXPECT_TRUE(image->IsCompressed());
  EXPECT_TRUE(Backup(config_.CacheDir, path, path).Pinned());
  // Another image of the file sees the record held, not the folder.
  EXPECT_TRUE(Reopen(path)->IsCompressed());
  unblock();
  EXPECT_TRUE(Reopen(path)->IsCompressed());  // written now
  EXPECT_EQ(RecordState::kCompressed, RecordOf(path).state);
  EXPECT_FALSE(Backup(config_.CacheDir, path, path).Pinned());

  // The original is back, but the record cannot say so: nothing backs the
  // slot up again until it does.
  TaskImage::SetRollbackCopyForTesting([&](const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    block();
    return util::Error::Ok();
  });
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
  EXPECT_FALSE(image->IsCompressed());
  EXPECT_TRUE(std::string(image->Compress().Message()).starts_with(kErrBackupPinned));
  unblock();
  EXPECT_EQ(RecordState::kRestored, (Reopen(path), RecordOf(path).state));
  const size_t calls = Calls().size();
  ASSERT_TRUE(image->Compress().IsOk());
  EXPECT_LT(calls, Calls().size());

  // What a restart finds where the last write was the result's: its hash
  // tells it, and the job is recorded done.
  BackupRecord r = RecordOf(path);
  r.state = RecordState::kCompressing;
  ASSERT_TRUE(WriteRecord(rec, r).IsOk());
  RecoverInterrupted(config_.CacheDir);
  EXPECT_EQ(RecordState::kCompressed, RecordOf(path).state);
  EXPECT_EQ(output, ReadFile(path));
}

TEST_F(TaskImageTest, EmptyingTheJobsFolderNeverFollowsALink) {
  const std::string victim = WriteImage("victim/keep.png", "keep me");
  const std::filesystem::path jobs = root_ / "cache" / "jobs";
  std::filesystem::create_directories(jobs / "job-1-0" / "deep");
  testutil::WriteFile((jobs / "job-1-0" / "image.png").string(), "a copy");
  testutil::WriteFile((jobs / "job-1-0" / "deep" / "x").string(), "a tool's leftover");
  std::filesystem::create_directory_symlink(root_ / "images" / "victim", jobs / "job-2-0");
  std::filesystem::create_symlink(victim, jobs / "job-1-0" / "image.png.tmp");
  // A "jobs" folder that was there before the cache directory was chosen:
  // what has no job's name stays.
  testutil::WriteFile((jobs / "notes.txt").string(), "mine");
  std::filesystem::create_directories(jobs / "2024-06");
  testutil::WriteFile((jobs / "2024-06" / "a.png").string(), "mine too");
  ASSERT_TRUE(EmptyJobsDir(config_.CacheDir).IsOk());
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(jobs)) left.insert(e.path().filename().string());
  EXPECT_EQ((std::set<std::string>{"2024-06", "notes.txt"}), left);
  EXPECT_EQ("mine too", ReadFile((jobs / "2024-06" / "a.png").string()));
  EXPECT_EQ("keep me", ReadFile(victim));
  EXPECT_TRUE(EmptyJobsDir((root_ / "no-such-cache").string()).IsOk());
}

TEST_F(TaskImageTest, ANameAtTheFileSystemsLimitIsCompressedAndRestored) {
  // The tools never see the name, and no name is made from it.
  const std::string original = PngBytes();
  const std::string path = WriteImage(std::string(kMaxFileName - 4, 'n') + ".png", original);
  auto image = NewImage(path);
  ASSERT_TRUE(image->Compress().IsOk());
  EXPECT_EQ(original.size() / 2, ReadFile(path).size());
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
}

TEST(CacheNameTest, Base64WhereItFitsADigestBeyond) {
  // 177 bytes make 236 Base64 characters, the longest padded text that
  // leaves the room for ".N.rec" and ".edit-N.rec" (239 would). One byte
  // more makes 240.
  const std::string fits = "/" + std::string(176, 'a');
  const std::string over = "/" + std::string(177, 'a');
  EXPECT_EQ(236u, CacheName(fits).size());
  EXPECT_LE(CacheName(fits).size() + kCacheNameRoom, kMaxFileName);
  // 178 bytes need (178 + 2) / 3 = 60 groups and so 240 characters, which no longer leave room for
  // the suffixes.
  EXPECT_GT(4 * ((over.size() + 2) / 3) + kCacheNameRoom, kMaxFileName);
  std::string back;
  ASSERT_TRUE(IdentityOfCacheName(CacheName(fits), &back));
  EXPECT_EQ(fits, back);
  const std::string digest = CacheName(over);
  // The marker and 64 characters, the same length for a path of any size.
  EXPECT_EQ(65u, digest.size());
  EXPECT_EQ(kDigestMarker, digest[0]);
  // Suffixes such as ".1" and ".rec" begin with a dot, so a digest must not contain one.
  EXPECT_EQ(std::string::npos, digest.find('.'));
  // A digest cannot be turned back into a path. For such names the path has to come from the
  // record.
  EXPECT_FALSE(IdentityOfCacheName(digest, &back));
  EXPECT_NE(digest, CacheName(over + "b"));
  // Three bytes a character: a path of 60 Japanese characters is over already.
  std::string japanese = "/";
  // The slash and 60 times three bytes make 181, past the 177 that still fit.
  for (int i = 0; i < 60; ++i) japanese += "\xe5\x86\x99";
  EXPECT_EQ(kDigestMarker, CacheName(japanese)[0]);
}

TEST_F(TaskImageTest, ALongPathIsBackedUpRestoredAndRecoveredUnderItsDigestName) {
  const std::string original = GreyPng(500, 100, 90);
  // The file name alone has 200 characters, so the full path needs a digest whatever root_ is.
  const std::string path = WriteImage(std::string(196, 'x') + ".png", original);
  ::chmod(path.c_str(), 0644);
  const std::string backup = BackupOf(path);
  // The rest of the test means nothing under a Base64 name, so it stops here if the name is not a
  // digest.
  ASSERT_EQ(kDigestMarker, util::BaseName(backup)[0]);

  auto image = NewImage(path);
  ASSERT_TRUE(image->Compress().IsOk());
  EXPECT_EQ(original, ReadFile(backup));
  EXPECT_EQ(path, RecordOf(path).path);
  // The copies of a photo are the user's alone, whatever the photo's mode.
  EXPECT_EQ(0600u, ModeOf(backup));
  EXPECT_EQ(0600u, ModeOf(RecordPathOf(backup)));
  EXPECT_EQ(0700u, ModeOf((root_ / "cache" / "backup").string()));
  std::string thumb;
  ASSERT_TRUE(image->ThumbnailImagePath(&thumb).IsOk());
  EXPECT_EQ((root_ / "cache" / "thumbnail" / CacheName(path)).string(), thumb);
  EXPECT_EQ(0600u, ModeOf(thumb));

  // Recognised by a later run, and put back after an interrupted restore.
  ASSERT_TRUE(Reopen(path)->IsCompressed());
  BackupRecord r = RecordOf(path);
  // Turns the finished record into one of a restore that was cut off; recovery then has to copy
  // the backup over the compressed file.
  r.state = RecordState::kRestoring;
  ASSERT_TRUE(WriteRecord(RecordPathOf(backup), r).IsOk());
  RecoverInterrupted(config_.CacheDir);
  EXPECT_EQ(original, ReadFile(path));
  EXPECT_EQ(RecordState::kRestored, RecordOf(path).state);
  // The backup has mode 0600, so 0644 cannot have been copied from it along with the bytes.
  EXPECT_EQ(0644u, ModeOf(path));

  // A record whose path is not the one its name stands for is not followed.
  ASSERT_TRUE(NewImage(path)->Compress().IsOk());
  const std::string compressed = ReadFile(path);
  r = RecordOf(path);
  // This state would normally make recovery copy the backup over the recorded path, which now
  // names a foreign file. Neither that file nor the image's own path may change.
  r.state = RecordState::kCompressing;
  r.path = WriteImage("elsewhere.png", "someone else's file");
  ASSERT_TRUE(WriteRecord(RecordPathOf(backup), r).IsOk());
  RecoverInterrupted(config_.CacheDir);
  EXPECT_EQ("someone else's file", ReadFile(r.path));
  EXPECT_EQ(compressed, ReadFile(path));
}

TEST_F(TaskImageTest, ACopyBackThatFailsLeavesTheCompressedFileRecordedAsSuch) {
  const std::string original = PngBytes("", 2000);
  const std::string path = WriteImage("stuck.png", original);
  ASSERT_TRUE(NewImage(path)->Compress().IsOk());
  const std::string half = ReadFile(path);
  // As if the service died in a restore, and the disk is full now.
  BackupRecord r = RecordOf(path);
  r.state = RecordState::kRestoring;
  ASSERT_TRUE(WriteRecord(RecordPathOf(BackupOf(path)), r).IsOk());
  TaskImage::SetRollbackCopyForTesting(
      [](const std::string&, const std::string&) { return util::Error("no space left on device"); });
  RecoverInterrupted(config_.CacheDir);
  EXPECT_EQ(half, ReadFile(path));
  // The record says again what lies there, so the next restore keeps an edit.
  EXPECT_EQ(RecordState::kCompressed, RecordOf(path).state);

  auto image = Reopen(path);  // included again
  EXPECT_TRUE(image->IsCompressed());
  EXPECT_FALSE(image->NeedsRecovery());
  EXPECT_EQ("", image->OriginalUnavailable());
  EXPECT_EQ(static_cast<int64_t>(original.size()), image->OriginalSize);
  EXPECT_EQ(BackupOf(path), image->OriginalImagePath());
  const size_t calls = Calls().size();
  EXPECT_EQ(kErrAlreadyCompressed, image->Compress().Message());
  EXPECT_TRUE(NewImage(path)->Compress().IsOk());  // another image of the file takes it over
  EXPECT_EQ(calls, Calls().size());
  EXPECT_EQ(original, ReadFile(BackupOf(path)));
  EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".1"));
  EXPECT_EQ("no space left on device", image->Restore().Message());
  EXPECT_TRUE(image->IsCompressed());
  EXPECT_EQ(RecordState::kCompressed, RecordOf(path).state);

  TaskImage::SetRollbackCopyForTesting(nullptr);  // space freed
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_FALSE(image->IsCompressed());
  EXPECT_EQ(original, ReadFile(path));
  EXPECT_EQ(RecordState::kRestored, RecordOf(path).state);
  EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".edit-1"));  // the service's output is nobody's edit
}

TEST_F(TaskImageTest, AnOriginalThatCannotBePutBackIsNeverBackedUpAgain) {
  const std::string original = PngBytes("", 2000);
  const std::string path = WriteImage("stuck.png", original);
  ASSERT_TRUE(NewImage(path)->Compress().IsOk());
  const std::string half = ReadFile(path);
  // A compression of an older version, whose tools ran on the file itself,
  // cut short; and the disk is full now.
  BackupRecord r = RecordOf(path);
  r.state = RecordState::kCompressing;
  r.putBackName.clear();
  r.sha256.clear();
  r.originalSha256.clear();
  ASSERT_TRUE(WriteRecord(RecordPathOf(BackupOf(path)), r).IsOk());
  TaskImage::SetRollbackCopyForTesting(
      [](const std::string&, const std::string&) { return util::Error("no space left on device"); });
  RecoverInterrupted(config_.CacheDir);
  EXPECT_EQ(half, ReadFile(path));

  auto image = Reopen(path);  // included again
  EXPECT_TRUE(image->IsCompressed());
  EXPECT_TRUE(image->NeedsRecovery());
  EXPECT_EQ(BackupOf(path), image->OriginalImagePath());
  const size_t calls = Calls().size();
  EXPECT_EQ("no space left on device", image->Compress().Message());
  EXPECT_EQ("no space left on device", NewImage(path)->Compress().Message());  // another image of the file
  EXPECT_EQ(calls, Calls().size());
  EXPECT_EQ(original, ReadFile(BackupOf(path)));
  EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".1"));
  EXPECT_FALSE(image->Restore().IsOk());
  EXPECT_TRUE(image->IsCompressed());

  TaskImage::SetRollbackCopyForTesting(nullptr);  // space freed
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_FALSE(image->IsCompressed());
  EXPECT_FALSE(image->NeedsRecovery());
  EXPECT_EQ(original, ReadFile(path));
  EXPECT_EQ(RecordState::kRestored, RecordOf(path).state);
  // No hash tells those tools' output from a save of the user's: kept.
  EXPECT_EQ(half, ReadFile(BackupOf(path) + ".edit-1"));
}

// A file that no longer matches the service's own output is set aside as ".edit-N" before the
// original overwrites it. A missing file and unchanged output leave nothing worth keeping.
TEST_F(TaskImageTest, ARestoreKeepsWhatTheUserMadeOfTheCompressedFile) {
  const std::string original = PngBytes("", 2000);
  const std::string path = WriteImage("edited.png", original);
  auto image = NewImage(path);
  ASSERT_TRUE(image->Compress().IsOk());
  testutil::WriteFile(path, "cropped by the user");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
  const std::string kept = BackupOf(path) + ".edit-1";
  EXPECT_EQ("cropped by the user", ReadFile(kept));
  // The kept copy is private like a backup, while its record below remembers the 0640 that the
  // user had set.
  EXPECT_EQ(0600u, ModeOf(kept));
  BackupRecord r;
  ASSERT_EQ(RecordRead::kOk, ReadRecord(RecordPathOf(kept), &r));
  EXPECT_EQ(RecordState::kKept, r.state);
  EXPECT_EQ(path, r.path);
  EXPECT_EQ(0640u, r.mode);

  // A second edit gets a name of its own; a file gone is simply restored.
  ASSERT_TRUE(image->Compress().IsOk());
  testutil::WriteFile(path, "edited again");
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_EQ("edited again", ReadFile(BackupOf(path) + ".edit-2"));
  // The second edit took the next number, so the first one is still there with its own content.
  EXPECT_EQ("cropped by the user", ReadFile(kept));
  ASSERT_TRUE(image->Compress().IsOk());
  std::filesystem::remove(path);
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
  EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".edit-3"));
  // The service's own output is no edit.
  ASSERT_TRUE(image->Compress().IsOk());
  ASSERT_TRUE(image->Restore().IsOk());
  EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".edit-3"));
}

// The thumbnail must show the original at any time: made before the compression, asked for again
// after it and after the restore, or first made when only the backup still holds the picture.
TEST_F(TaskImageTest, ThumbnailIsMadeOnceFromTheOriginal) {
  const std::string path = WriteImage("pic.png", GreyPng(600, 300, 200));
  // A quantiser that destroys the image: the thumbnail must still come from the original.
  WriteTool("pngquant-mod", "head -c 40 \"$1\" > \"$1.t\"; mv \"$1.t\" \"$1\"");
  auto image = NewImage(path);
  std::string before, first, second;
  ASSERT_TRUE(image->ThumbnailImagePath(&before).IsOk());
  EXPECT_EQ((root_ / "cache" / "thumbnail" / CacheName(path)).string(), before);
  const std::string made = ReadFile(before);
  EXPECT_EQ(0u, made.find("\x89PNG\r\n\x1a\n"));
  // Forty bytes are smaller than the original, so the compression succeeds although the result can
  // no longer be decoded.
  ASSERT_TRUE(image->Compress().IsOk());
  ASSERT_TRUE(image->ThumbnailImagePath(&first).IsOk());
  EXPECT_EQ(before, first);
  ASSERT_TRUE(image->Restore().IsOk());
  ASSERT_TRUE(image->ThumbnailImagePath(&second).IsOk());
  EXPECT_EQ(before, second);
  EXPECT_EQ(made, ReadFile(second));

  // A new image of the path, compressed before its first thumbnail request:
  // the thumbnail is made from the backup and equals the one of the original.
  std::filesystem::remove(before);
  auto again = NewImage(path);
  ASSERT_TRUE(again->Compress().IsOk());
  std::string fromBackup;
  ASSERT_TRUE(again->ThumbnailImagePath(&fromBackup).IsOk());
  // The compressed file is not decodable, so equal bytes can only have come from the backup.
  EXPECT_EQ(made, ReadFile(fromBackup));
}

TEST_F(TaskImageTest, ALinkPlantedAtAThumbnailsNameIsReplacedNotWrittenThrough) {
  const std::string path = WriteImage("planted.png", GreyPng(50, 40, 120));
  const std::string victim = WriteImage("victim.txt", "someone else's file");
  std::filesystem::create_directories(root_ / "cache" / "thumbnail");
  const auto name = root_ / "cache" / "thumbnail" / CacheName(path);
  // The link sits where the thumbnail belongs and its target exists. It must neither pass for a
  // finished thumbnail nor lead the new one into the target.
  std::filesystem::create_symlink(victim, name);
  std::string thumb;
  ASSERT_TRUE(NewImage(path)->ThumbnailImagePath(&thumb).IsOk());
  EXPECT_EQ(name.string(), thumb);
  EXPECT_FALSE(std::filesystem::is_symlink(name));
  EXPECT_EQ(0u, ReadFile(thumb).find("\x89PNG"));
  EXPECT_EQ("someone else's file", ReadFile(victim));
}

TEST_F(TaskImageTest, ThumbnailFailureCachesNothing) {
  const std::string path = WriteImage("bad.png", PngBytes());  // not decodable
  auto image = NewImage(path);
  std::string thumb;
  EXPECT_FALSE(image->ThumbnailImagePath(&thumb).IsOk());
  // Not even a partly written file may stay under the thumbnail's name.
  EXPECT_FALSE(std::filesystem::exists(root_ / "cache" / "thumbnail" / CacheName(path)));
}

TEST_F(TaskImageTest, ACompressedFileIsRecognisedByALaterRun) {
  const std::string original = PngBytes();
  const std::string path = WriteImage("kept.png", original);
  ::chmod(path.c_str(), 0640);
  // A time far in the past cannot come about by chance when the file is rewritten during the test.
  SetMtime(path, 1500000000);
  const int64_t mtime = MtimeNs(path);
  ASSERT_TRUE(NewImage(path)->Compress().IsOk());
  const std::string compressed = ReadFile(path);
  EXPECT_EQ(RecordState::kCompressed, RecordOf(path).state);
  const size_t calls = Calls().size();

  auto again = Reopen(path);
  ASSERT_TRUE(again->IsCompressed());
  // The argument of Reopen was the compressed size, so this value shows that the image learned the
  // original's size from what the earlier run left.
  EXPECT_EQ(static_cast<int64_t>(original.size()), again->OriginalSize);
  EXPECT_EQ(static_cast<int64_t>(compressed.size()), again->CompressedSize());
  EXPECT_EQ(BackupOf(path), again->OriginalImagePath());
  EXPECT_EQ(kErrAlreadyCompressed, again->Compress().Message());
  EXPECT_EQ(original, ReadFile(BackupOf(path)));  // never backed up again
  EXPECT_EQ(calls, Calls().size());

  // Restore brings the file back as it was: bytes, mode and time.
  ASSERT_TRUE(again->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
  EXPECT_EQ(0640u, ModeOf(path));
  EXPECT_EQ(mtime, MtimeNs(path));
  EXPECT_EQ(RecordState::kRestored, RecordOf(path).state);
  EXPECT_FALSE(Reopen(path)->IsCompressed());
}

// A file counts as compressed by the service only if the record can be read and its hash fits the
// file's bytes. If either fails, the file is treated as a new original, and the earlier backup
// moves to a numbered name and is not overwritten.
TEST_F(TaskImageTest, AFileNotProvablyOursIsANewOriginalAndTheOldBackupIsKept) {
  const std::string original = PngBytes("", 2000);
  const std::pair<std::string, std::function<void(const std::string& path, const std::string& record)>> cases[] = {
      {"record missing", [](const std::string&, const std::string& rec) { std::filesystem::remove(rec); }},
      {"record truncated",
       [](const std::string&, const std::string& rec) {
         std::string text = testutil::ReadFile(rec);
         testutil::WriteFile(rec, text.substr(0, text.size() - 5));
       }},
      {"another hash",
       [](const std::string&, const std::string& rec) {
         BackupRecord r;
         ASSERT_EQ(RecordRead::kOk, ReadRecord(rec, &r));
         // Well formed but not the hash of the file, so the record reads without error and fails
         // at the comparison.
         r.sha256 = std::string(64, '0');
         ASSERT_TRUE(WriteRecord(rec, r).IsOk());
       }},
      {"file edited by the user",
       [](const std::string& path, const std::string&) {
         std::string text = testutil::ReadFile(path);
         // Flipping one bit changes the byte whatever it was and keeps the size, so a check of the
         // size alone would miss the edit.
         text[text.size() - 1] ^= 1;  // same size, other bytes
         testutil::WriteFile(path, text);
       }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    const std::string path = WriteImage(name + ".png", original);
    ASSERT_TRUE(NewImage(path)->Compress().IsOk());
    spoil(path, RecordPathOf(BackupOf(path)));
    const std::string current = ReadFile(path);

    auto image = Reopen(path);
    EXPECT_FALSE(image->IsCompressed());
    ASSERT_TRUE(image->Compress().IsOk());
    // The earlier backup holds the true original: kept as a generation.
    EXPECT_EQ(original, ReadFile(BackupOf(path) + ".1"));
    EXPECT_EQ(current, ReadFile(BackupOf(path)));
    ASSERT_TRUE(image->Restore().IsOk());
    EXPECT_EQ(current, ReadFile(path));
  }
  // Generations count up and never replace each other.
  const std::string path = (root_ / "images" / "record missing.png").string();
  WriteImage("record missing.png", PngBytes("", 3000));
  ASSERT_TRUE(NewImage(path)->Compress().IsOk());
  // The loop left the first original as ".1" and the halved file as the current backup. This
  // compression moves the halved file to ".2" and backs up the new content, leaving ".1" as it
  // was.
  EXPECT_EQ(original, ReadFile(BackupOf(path) + ".1"));
  // The default quantiser halves the file: that was the file backed up last.
  EXPECT_EQ(original.substr(0, original.size() / 2), ReadFile(BackupOf(path) + ".2"));
  EXPECT_EQ(PngBytes("", 3000), ReadFile(BackupOf(path)));
}

TEST_F(TaskImageTest, InterruptedWorkIsUndoneFromTheBackup) {
  // A compression's record as an older version wrote it, whose tools ran on
  // the file itself (no put-back name, no hash of the original), or a
  // restore's as this one does.
  const std::tuple<RecordState, bool, const char*> cases[] = {
      {RecordState::kCompressing, true, "old.png"},
      {RecordState::kRestoring, false, "r.png"},
      {RecordState::kRestoring, true, "old-r.png"},
  };
  for (const auto& [left, older, name] : cases) {
    SCOPED_TRACE(name);
    const std::string original = PngBytes();
    const std::string path = WriteImage(name, original);
    ::chmod(path.c_str(), 0600);
    SetMtime(path, 1400000000);
    const int64_t mtime = MtimeNs(path);
    ASSERT_TRUE(NewImage(path)->Compress().IsOk());
    // As if the service died before it recorded the end of the work.
    BackupRecord r = RecordOf(path);
    r.state = left;
    if (older) {
      r.putBackName.clear();
      if (left == RecordState::kCompressing) r.sha256.clear();
      r.originalSha256.clear();
    }
    ASSERT_TRUE(WriteRecord(RecordPathOf(BackupOf(path)), r).IsOk());
    const std::string output = ReadFile(path);
    ASSERT_NE(original, output);

    if (left == RecordState::kCompressing) {
      RecoverInterrupted(config_.CacheDir);  // at start-up
    } else {
      auto image = Reopen(path);  // met again at include
      EXPECT_FALSE(image->IsCompressed());
      EXPECT_EQ(static_cast<int64_t>(original.size()), image->OriginalSize);
    }
    EXPECT_EQ(original, ReadFile(path));
    EXPECT_EQ(0600u, ModeOf(path));
    EXPECT_EQ(mtime, MtimeNs(path));
    EXPECT_EQ(RecordState::kRestored, RecordOf(path).state);
    // Only an older version's tools' output, which no hash names, is kept.
    EXPECT_EQ(older && left == RecordState::kCompressing, std::filesystem::exists(BackupOf(path) + ".edit-1"));
    if (std::filesystem::exists(BackupOf(path) + ".edit-1")) EXPECT_EQ(output, ReadFile(BackupOf(path) + ".edit-1"));
  }
  // Nothing left to do: the originals stay as they are.
  const std::string c = (root_ / "images" / "r.png").string();
  testutil::WriteFile(c, "user's own change");
  RecoverInterrupted(config_.CacheDir);
  EXPECT_EQ("user's own change", ReadFile(c));
}

TEST_F(TaskImageTest, AToolThatLeavesALinkFailsAndTheLinkTargetIsUntouched) {
  const std::string victim = WriteImage("victim.txt", "someone else's file");
  // The first script swaps the image for a link to a foreign file, the second gives it another
  // name and so a link count of 2. Writing the original back through either would also change a
  // file other than the image.
  const std::pair<std::string, std::string> tools[] = {
      {"symbolic link", "rm \"$1\"; ln -s " + victim + " \"$1\""},
      {"second name", "ln \"$1\" \"$1.second\""},
  };
  for (const auto& [name, body] : tools) {
    SCOPED_TRACE(name);
    WriteTool("pngquant-mod", body);
    const std::string original = PngBytes();
    const std::string path = WriteImage("linked.png", original);
    auto image = NewImage(path);
    EXPECT_EQ(kErrReplacedByTool, image->Compress().Message());
    EXPECT_FALSE(image->IsCompressed());
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link left there and report its target as
    // a regular file.
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The original must come back as a new file of its own. Written into the existing one, it
    // would still be shared with the ".second" name.
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ(original, ReadFile(path));
    EXPECT_EQ("someone else's file", ReadFile(victim));
    EXPECT_EQ(original, ReadFile(BackupOf(path)));
  }
}

TEST_F(TaskImageTest, AFifoIsRefusedWithoutBeingOpened) {
  const std::string fifo = (root_ / "images" / "pipe.png").string();
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // Opening a pipe for reading waits until someone writes, so a check that opened it first would
  // hang the test. The size is given by hand because file_size is not dependable for a pipe.
  EXPECT_EQ(kErrNotRegularFile, TaskImage::NewTaskImage(fifo, 0, dirs_)->Compress().Message());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(TaskImageTest, AJobOfAnotherImageOfTheFileTakesOverItsCompressionNotItsBackup) {
  // A removed image whose job waited while a new image of the same file was
  // compressed: its own job must not back up the compressed file as an original.
  const std::string original = PngBytes();
  const std::string path = WriteImage("twice.png", original);
  auto removed = NewImage(path);
  // Both images are made before either compresses, so the first one cannot know what the second
  // does and still believes the file is an original.
  auto current = NewImage(path);
  ASSERT_TRUE(current->Compress().IsOk());
  const std::string compressed = ReadFile(path);
  const size_t calls = Calls().size();

  // This succeeds and does not report kErrAlreadyCompressed, since this image was not compressed
  // until now; it takes over the finished state it finds.
  ASSERT_TRUE(removed->Compress().IsOk());
  EXPECT_TRUE(removed->IsCompressed());
  EXPECT_EQ(calls, Calls().size());  // no tool ran again
  EXPECT_EQ(compressed, ReadFile(path));
  EXPECT_EQ(original, ReadFile(BackupOf(path)));
  EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".1"));
  ASSERT_TRUE(current->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
}

TEST_F(TaskImageTest, RecordsOfFilesOnThisMachineAreToldApartFromStaleOnes) {
  // A cache without a backup folder is a plain "no" and not an error.
  EXPECT_FALSE(HoldsRecordsOfExistingFiles(config_.CacheDir));  // no backup folder at all
  const std::string gone = WriteImage("gone.png", PngBytes());
  ASSERT_TRUE(NewImage(gone)->Compress().IsOk());
  std::filesystem::remove(gone);
  // The backup and its record are still there, but the file they belong to is not, so the record
  // counts as stale.
  EXPECT_FALSE(HoldsRecordsOfExistingFiles(config_.CacheDir));
  // A long path's record is found by the path it holds.
  const std::string here = WriteImage(std::string(200, 'h') + ".png", PngBytes());
  ASSERT_TRUE(NewImage(here)->Compress().IsOk());
  EXPECT_TRUE(HoldsRecordsOfExistingFiles(config_.CacheDir));
}

}  // namespace
}  // namespace task
