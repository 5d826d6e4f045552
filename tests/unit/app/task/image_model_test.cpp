/*
 * Runs images through compression, roll back, restore, thumbnails and recovery on real files under
 * root_, with small shell scripts in place of the compression tools. A test usually writes a file,
 * makes an image of it and then compares four things that must agree: the bytes on disk, the
 * backup, the backup's record and what the image reports. Images of one path share their backup
 * and record through CacheName, so a second image object can play a later run or a competing job.
 * An interrupted run is imitated by writing an unfinished state into the record of a finished
 * compression. The copy used for roll backs and restores can be swapped for a failing one, which
 * must be undone before a restore can succeed.
 */
#include "app/task/image_model.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "app/util/img/image.h"
#include "app/util/img/png_meta.h"
#include "app/util/path.h"
#include "task_fixture.h"

namespace task {
namespace {

// Adds to TaskTest the helpers that make images with the file's current size and find the backup
// and record from the path alone, without asking the image under test.
class TaskImageTest : public TaskTest {
 protected:
  // The size is read from disk at this call and becomes the size at inclusion. The file must
  // exist, because file_size throws otherwise; tests with a missing file or a pipe call
  // NewTaskImage directly with a size of their own.
  std::shared_ptr<TaskImage> NewImage(const std::string& path) {
    return TaskImage::NewTaskImage(path, static_cast<int64_t>(std::filesystem::file_size(path)), dirs_);
  }
  // Tests append ".1" or ".edit-1" to this path to reach older generations and kept edits, and
  // pass it to RecordPathOf to reach the record.
  std::string BackupOf(const std::string& path) { return (root_ / "cache" / "backup" / CacheName(path)).string(); }
  // The image a new run of the service makes of the file at `path`.
  std::shared_ptr<TaskImage> Reopen(const std::string& path) {
    // The size passed is that of the file as it is now, so for a compressed file it is the small
    // one. A test that then finds the original's size in OriginalSize knows it did not come from
    // this argument.
    return TaskImage::OpenTaskImage(path, path, static_cast<int64_t>(std::filesystem::file_size(path)), dirs_);
  }
  // Gives the modification time as one number of nanoseconds, or -1 if the file cannot be
  // examined. For example 1500000000 s and 123456789 ns become 1500000000123456789, which fits in
  // 64 bits.
  static int64_t MtimeNs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }
  // The access time is left alone by UTIME_OMIT. The odd nanosecond part makes a restore that
  // keeps whole seconds only fail the comparison. A failed ASSERT here leaves this helper, not the
  // calling test.
  static void SetMtime(const std::string& path, int64_t sec) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 123456789}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the read
  // fails, the test is marked failed and goes on with whatever the record then holds.
  BackupRecord RecordOf(const std::string& path) {
    BackupRecord r;
    EXPECT_EQ(RecordRead::kOk, ReadRecord(RecordPathOf(BackupOf(path)), &r));
    return r;
  }
  // A real, decodable PNG of one grey level, for thumbnails.
  static std::string GreyPng(int width, int height, uint8_t level) {
    img::Image pic;
    pic.width = width, pic.height = height, pic.kind = img::PixelKind::kNRGBA8;
    // Four bytes a pixel, so 600 by 300 takes 720000 bytes. The alpha byte gets the same level as
    // the colours. The cast comes first so that the whole product is computed as size_t.
    pic.pix.assign(static_cast<size_t>(width) * height * 4, level);
    std::vector<uint8_t> png;
    EXPECT_TRUE(img::PNGImageToBytes(pic, &png).IsOk());
    return std::string(png.begin(), png.end());
  }
  void TearDown() override {
    // The replaced copy function is static and outlives the test's image. Resetting it here keeps
    // a test that stopped at an ASSERT from passing its failing copy on to the next one.
    TaskImage::SetRollbackCopyForTesting(nullptr);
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
  // Both images write to one call log, two lines each, in the order of the runs. The first tool
  // reads and writes the same path, so the second tool works on the first one's output. The
  // profiled file differs in its second tool: advdef in place of advpng.
  EXPECT_EQ((std::vector<std::string>{
                "pngquant-mod " + plain + " --output=" + plain + " --quality=10-98 -f",
                "advpng -z -3 " + plain,
                "pngquant-mod " + profiled + " --output=" + profiled + " --quality=10-98 -f",
                "advdef -z -3 " + profiled,
            }),
            Calls());
}

TEST_F(TaskImageTest, ContentDecidesTheChainNotTheName) {
  const std::string jpeg = WriteImage("photo.png", JpegBytes());
  const std::string png = WriteImage("x.jpg", PngBytes());
  auto j = NewImage(jpeg);
  ASSERT_TRUE(j->Compress().IsOk());
  ASSERT_TRUE(NewImage(png)->Compress().IsOk());
  auto calls = Calls();
  // One call for the JPEG and two for the PNG. This is an ASSERT because the lines below index
  // into the list.
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 " + jpeg, calls[0]);
  EXPECT_EQ(0u, calls[1].find("pngquant-mod " + png));
  // The JPEG was rewritten from the tool's standard output.
  EXPECT_EQ(JpegBytes().substr(0, JpegBytes().size() / 2), ReadFile(jpeg));
  EXPECT_TRUE(j->IsCompressed());
  // Integer division rounds down just as the length given to substr above does, so an odd size
  // also matches.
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

// Each case breaks one tool and expects the file to equal its content from before the compression,
// whether the tool failed, emptied the file or merely saved nothing.
TEST_F(TaskImageTest, AFailedOrNotSmallerResultRollsBackByteForByte) {
  struct Case {
    std::string name;
    std::string tool, body;    // the one tool that misbehaves, and how
    std::string file, content;
    std::string_view error;    // the exact error; empty: any failure
    bool sizeIsMeasured;       // CompressedSize holds the size the chain left
  };
  // The scripts address the image by its place in the tool's command line: pngquant-mod gets it as
  // $1, advpng as $3 after "-z -3". A script for another tool has to follow that tool's own
  // arguments.
  const Case cases[] = {
      // Same size, different bytes: the roll back must bring the original bytes back.
      {"not smaller", "pngquant-mod", "tr x y < \"$1\" > \"$1.t\"; mv \"$1.t\" \"$1\"", "same.png", PngBytes(),
       kErrCompressLarger, true},
      // The second tool damages the file, then fails.
      {"failing second tool", "advpng",
       "head -c 10 \"$3\" > \"$3.t\"; mv \"$3.t\" \"$3\"; echo broken >&2; exit 3", "fail.png", PngBytes(), {}, false},
      // An empty result is a failure, not a success.
      {"empty JPEG result", "cjpeg-mod", "exit 0", "e.jpg", JpegBytes(), {}, false},
      {"empty PNG result", "pngquant-mod", ": > \"$1\"", "e.png", PngBytes(), kErrEmptyResult, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the working tools back first, so that the tool broken by the previous case does not
    // also break this one.
    WriteDefaultTools();
    WriteTool(c.tool, c.body);
    const std::string path = WriteImage(c.file, c.content);
    auto image = NewImage(path);
    util::Error err = image->Compress();
    EXPECT_FALSE(err.IsOk());
    if (!c.error.empty()) {
      EXPECT_EQ(c.error, err.Message());
    }
    EXPECT_EQ(c.content, ReadFile(path));
    // The backup stays after a successful roll back, although the image no longer counts as
    // compressed.
    EXPECT_EQ(c.content, ReadFile(BackupOf(path)));
    EXPECT_FALSE(image->IsCompressed());
    if (c.sizeIsMeasured) {
      // tr swaps letters and keeps the length, so the result is exactly as large as the original.
      // Equal counts as not smaller.
      EXPECT_EQ(image->OriginalSize, image->CompressedSize());  // holds the measured size
    }
    EXPECT_EQ(path, image->OriginalImagePath());
    EXPECT_EQ("", image->CompressedImagePath());
  }
}

// The result must beat the size given when the image was made, not the size on disk when the
// compression starts. Measured against the grown file, half of 5000 and more bytes would have
// passed as a saving.
TEST_F(TaskImageTest, SizeIsComparedWithTheSizeAtInclusion) {
  const std::string path = WriteImage("grown.png", PngBytes());
  auto image = NewImage(path);
  WriteImage("grown.png", PngBytes("", 5000));  // the file grew after inclusion
  EXPECT_EQ(kErrCompressLarger, image->Compress().Message());  // half of 5000+ is still larger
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

// A tool that writes a new file and moves it over the old one leaves the mode the umask gives. The
// modes 0600 and 0640 are therefore put back explicitly, after a success as well as after a roll
// back.
TEST_F(TaskImageTest, PermissionBitsSurviveTheChainAndTheRollBack) {
  const std::string ok = WriteImage("private.png", PngBytes());
  const std::string larger = WriteImage("private-large.png", PngBytes());
  ::chmod(ok.c_str(), 0600);
  ::chmod(larger.c_str(), 0640);
  ASSERT_TRUE(NewImage(ok)->Compress().IsOk());
  EXPECT_EQ(0600u, ModeOf(ok));
  // The default quantiser halves the file and this script triples that half, so the result is 1.5
  // times the original and must be rolled back. It is installed after the first image is done,
  // which needs the default tool.
  WriteTool("advpng", "cat \"$3\" \"$3\" \"$3\" > \"$3.t\"; mv \"$3.t\" \"$3\"");
  EXPECT_EQ(kErrCompressLarger, NewImage(larger)->Compress().Message());
  EXPECT_EQ(0640u, ModeOf(larger));
}

TEST_F(TaskImageTest, FailedRollBackKeepsTheOriginalRecoverable) {
  // The quantiser has already halved the file when this second tool fails, so there is real damage
  // to undo.
  WriteTool("advpng", "echo nope >&2; exit 1");
  const std::string original = PngBytes();
  const std::string path = WriteImage("keep.png", original);
  auto image = NewImage(path);
  TaskImage::SetRollbackCopyForTesting(
      [](const std::string&, const std::string&) { return util::Error("copy failed: disk full"); });
  EXPECT_EQ("exit status 1", image->Compress().Message());  // the cause, not the roll-back error
  // The damaged file is treated as compressed: the backup is pinned and served.
  EXPECT_TRUE(image->IsCompressed());
  EXPECT_EQ(BackupOf(path), image->OriginalImagePath());
  EXPECT_EQ(original, ReadFile(BackupOf(path)));
  // A compression tries to put the original back first, and goes no further.
  const size_t calls = Calls().size();
  EXPECT_EQ("copy failed: disk full", image->Compress().Message());
  // An unchanged count shows that no tool ran on the damaged file.
  EXPECT_EQ(calls, Calls().size());
  EXPECT_EQ(original, ReadFile(BackupOf(path)));
  // A ".1" file would mean that the damaged file had been backed up and the true original pushed
  // aside.
  EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".1"));
  // The restore goes through the same replaced copy, so it fails too and must leave the image
  // ready for another try.
  EXPECT_FALSE(image->Restore().IsOk());
  TaskImage::SetRollbackCopyForTesting(nullptr);
  ASSERT_TRUE(image->Restore().IsOk());  // the restore can be retried
  EXPECT_EQ(original, ReadFile(path));
}

// A failed roll back matters only if the file differs from the backup. Here the tools changed
// nothing, so the image stays uncompressed and is not tied to its backup.
TEST_F(TaskImageTest, FailedRollBackOfAnUntouchedFileDoesNotPin) {
  WriteTool("advpng", "exit 1");
  WriteTool("pngquant-mod", "");  // leaves the file as it was
  const std::string path = WriteImage("untouched.png", PngBytes());
  auto image = NewImage(path);
  TaskImage::SetRollbackCopyForTesting(
      [](const std::string&, const std::string&) { return util::Error("copy failed"); });
  EXPECT_EQ("exit status 1", image->Compress().Message());
  EXPECT_FALSE(image->IsCompressed());
  EXPECT_EQ(path, image->OriginalImagePath());
  TaskImage::SetRollbackCopyForTesting(nullptr);
  EXPECT_EQ("exit status 1", image->Compress().Message());  // it can be tried again
  // Two tools in each of two attempts: the second Compress ran the full chain again and was not
  // stopped by the earlier failure.
  EXPECT_EQ(4u, Calls().size());
}

// The first image ends with a damaged file whose one good copy is the backup. The second image
// shares that backup through the path but knows nothing of the failure, so it has to learn of it
// from the record.
TEST_F(TaskImageTest, PinnedBackupIsNotReplacedByAnotherImageOfThePath) {
  WriteTool("advpng", "echo nope >&2; exit 1");
  const std::string original = PngBytes();
  const std::string path = WriteImage("pinned.png", original);
  auto first = NewImage(path);
  TaskImage::SetRollbackCopyForTesting(
      [](const std::string&, const std::string&) { return util::Error("copy failed"); });
  EXPECT_FALSE(first->Compress().IsOk());
  TaskImage::SetRollbackCopyForTesting(nullptr);
  ASSERT_TRUE(first->IsCompressed());
  // The same path registered again (removed, then included) must not back up
  // the damaged file over the only original: the record says the roll back
  // never finished, so the original is put back first.
  auto second = NewImage(path);
  // This is the error of the still failing advpng, which shows that the original was put back and
  // the chain was started. The copy works again by now, so this attempt rolls back properly.
  EXPECT_EQ("exit status 1", second->Compress().Message());
  EXPECT_EQ(original, ReadFile(BackupOf(path)));
  EXPECT_EQ(original, ReadFile(path));
  // The first image still counts itself as compressed, so its restore must succeed even though the
  // file already holds the original bytes.
  ASSERT_TRUE(first->Restore().IsOk());
  EXPECT_EQ(original, ReadFile(path));
  // Once restored, the path is an ordinary one again.
  WriteTool("advpng", "");
  EXPECT_TRUE(NewImage(path)->Compress().IsOk());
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

TEST_F(TaskImageTest, ANameTheToolsCannotExtendIsRefusedUntouched) {
  // The limit minus 3 plus the four characters of ".png" is one more than kMaxToolFileName, the
  // shortest name that must be refused.
  const std::string path = WriteImage(std::string(kMaxToolFileName - 3, 'n') + ".png", PngBytes());
  auto image = NewImage(path);
  // A position of 0 means the message starts with this text; more may follow it.
  EXPECT_EQ(0u, image->Compress().Message().find(kErrNameTooLong));
  EXPECT_EQ(PngBytes(), ReadFile(path));
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(root_ / "cache" / "backup"));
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

TEST_F(TaskImageTest, AnOriginalThatCannotBePutBackIsNeverBackedUpAgain) {
  const std::string original = PngBytes("", 2000);
  const std::string path = WriteImage("stuck.png", original);
  ASSERT_TRUE(NewImage(path)->Compress().IsOk());
  // What the tools left on disk. It serves as the half-finished file, and a recovery that fails
  // must leave it exactly so.
  const std::string half = ReadFile(path);
  // As if the service died between the tools, and the disk is full now.
  BackupRecord r = RecordOf(path);
  r.state = RecordState::kCompressing;
  ASSERT_TRUE(WriteRecord(RecordPathOf(BackupOf(path)), r).IsOk());
  TaskImage::SetRollbackCopyForTesting(
      [](const std::string&, const std::string&) { return util::Error("no space left on device"); });
  RecoverInterrupted(config_.CacheDir);
  EXPECT_EQ(half, ReadFile(path));

  auto image = Reopen(path);  // included again
  EXPECT_TRUE(image->IsCompressed());
  EXPECT_TRUE(image->NeedsRecovery());
  // Reopen passed the size of the halved file; the image must report the original's size instead.
  EXPECT_EQ(static_cast<int64_t>(original.size()), image->OriginalSize);
  EXPECT_EQ(BackupOf(path), image->OriginalImagePath());
  const size_t calls = Calls().size();
  EXPECT_EQ("no space left on device", image->Compress().Message());
  // This image is made without looking at the record, yet its Compress must meet the unfinished
  // state and stop at the same point.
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
  EXPECT_FALSE(std::filesystem::exists(BackupOf(path) + ".edit-1"));  // the tools' output is nobody's edit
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

// Undoes both kinds of unfinished work, each through a different entrance: the start-up pass for a
// compression and reopening the path for a restore.
TEST_F(TaskImageTest, InterruptedWorkIsUndoneFromTheBackup) {
  for (RecordState left : {RecordState::kCompressing, RecordState::kRestoring}) {
    const std::string original = PngBytes();
    const std::string path = WriteImage(left == RecordState::kCompressing ? "c.png" : "r.png", original);
    ::chmod(path.c_str(), 0600);
    SetMtime(path, 1400000000);
    const int64_t mtime = MtimeNs(path);
    ASSERT_TRUE(NewImage(path)->Compress().IsOk());
    // As if the service died before it recorded the end of the work.
    BackupRecord r = RecordOf(path);
    r.state = left;
    ASSERT_TRUE(WriteRecord(RecordPathOf(BackupOf(path)), r).IsOk());
    // Makes sure there is something to undo; with the original already in place the checks below
    // would prove nothing.
    ASSERT_NE(original, ReadFile(path));

    if (left == RecordState::kCompressing) {
      RecoverInterrupted(config_.CacheDir);  // at start-up
    } else {
      auto image = Reopen(path);  // met again at include
      EXPECT_FALSE(image->IsCompressed());
      // The file was still the compressed one when Reopen measured it, so the size has to be taken
      // again from the recovered original.
      EXPECT_EQ(static_cast<int64_t>(original.size()), image->OriginalSize);
    }
    EXPECT_EQ(original, ReadFile(path));
    EXPECT_EQ(0600u, ModeOf(path));
    EXPECT_EQ(mtime, MtimeNs(path));
    EXPECT_EQ(RecordState::kRestored, RecordOf(path).state);
  }
  // Nothing left to do: the originals stay as they are.
  const std::string c = (root_ / "images" / "c.png").string();
  testutil::WriteFile(c, "user's own change");
  RecoverInterrupted(config_.CacheDir);
  // The record now says kRestored, so the start-up pass has no claim on the file and must not put
  // the backup over the user's change.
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
