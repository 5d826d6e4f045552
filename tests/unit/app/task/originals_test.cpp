#include "app/task/originals.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/task/backup_store.h"
#include "app/task/image_model.h"
#include "app/util/file.h"
#include "testutil/temp_dir.h"

namespace task {
namespace {

// A store under a cache directory, slots made by hand: each a backup, its
// record, and the file at the path.
class KeptOriginalsTest : public ::testing::Test {
 protected:
  std::string backupFile(const std::string& identity) { return BackupDir(cache_.Path()) + "/" + CacheName(identity); }

  // A slot of `path` whose backup holds `original` and whose path holds
  // `output`, its record in `state`; with `statusRecorded`, the record has
  // the output's inode and time as a put-back leaves them.
  BackupRecord slot(const std::string& path, const std::string& original, const std::string& output,
                    RecordState state, bool statusRecorded = true) {
    std::filesystem::create_directories(BackupDir(cache_.Path()));
    testutil::WriteFile(backupFile(path), original);
    testutil::WriteFile(path, output);
    BackupRecord r;
    r.state = state;
    r.size = static_cast<int64_t>(original.size());
    r.originalSha256 = Sha256Hex(original);
    r.mode = 0644;
    r.compressedSize = static_cast<int64_t>(output.size());
    r.sha256 = Sha256Hex(output);
    r.putBackName = ".tmp-test";
    if (backupFile(path).find(kDigestMarker) != std::string::npos) r.path = path;
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st));
    if (statusRecorded) {
      r.outputIno = st.st_ino;
      r.outputMtimeNs = util::MtimeNs(st);
      r.compressedAtNs = 1'800'000'000'000'000'000;
    }
    EXPECT_TRUE(WriteRecord(RecordPathOf(backupFile(path)), r).IsOk());
    return r;
  }

  const KeptOriginal* find(const std::vector<KeptOriginal>& all, const std::string& path) {
    for (const KeptOriginal& k : all) {
      if (k.path == path) return &k;
    }
    return nullptr;
  }

  testutil::TempDir cache_, photos_;
};

TEST_F(KeptOriginalsTest, ListsWhatIsNotBackByPathWithItsKeptFilesAndTellsTheOutputByStatus) {
  const std::string& p = photos_.Path();
  const std::string longName = p + "/" + std::string(200, 'l') + ".png";  // a digest name
  slot(p + "/b.png", "original b", "out b", RecordState::kCompressed);
  slot(longName, "original long", "out long", RecordState::kCompressed);
  slot(p + "/touched.png", "original t", "out t", RecordState::kCompressed);
  slot(p + "/older.png", "original o", "out o", RecordState::kCompressed, false);
  slot(p + "/a.png", "original a", "out a", RecordState::kRestoring);
  slot(p + "/restored.png", "original r", "original r", RecordState::kRestored);
  slot(p + "/running.png", "original c", "original c", RecordState::kCompressing);  // a job under way
  // Saved again with the output's very bytes: only its status tells.
  testutil::WriteFile(p + "/touched.png", "out t");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, (p + "/touched.png").c_str(), times, 0));
  // A moved file's slot keeps its cache name, and its record says where the
  // file went: listed there, still the output (a rename keeps the status).
  {
    BackupRecord moved = slot(p + "/old.png", "original m", "out m", RecordState::kCompressed);
    ASSERT_EQ(0, ::rename((p + "/old.png").c_str(), (p + "/moved.png").c_str()));
    moved.path = p + "/moved.png";
    ASSERT_TRUE(WriteRecord(RecordPathOf(backupFile(p + "/old.png")), moved).IsOk());
  }
  // Older originals and kept edits of b, by number (10 after 2).
  const std::string b = backupFile(p + "/b.png");
  testutil::WriteFile(b + ".2", "gen two");
  testutil::WriteFile(b + ".10", "generation ten");
  testutil::WriteFile(b + ".edit-1", "an edit");
  BackupRecord editRecord;
  editRecord.state = RecordState::kKept;
  editRecord.size = 7;
  editRecord.mtimeNs = 42;
  editRecord.path = p + "/b.png";
  ASSERT_TRUE(WriteRecord(RecordPathOf(b + ".edit-1"), editRecord).IsOk());

  const std::vector<KeptOriginal> all = KeptOriginals(cache_.Path());
  std::vector<std::string> paths;
  for (const KeptOriginal& k : all) paths.push_back(k.path);
  EXPECT_EQ((std::vector<std::string>{p + "/a.png", p + "/b.png", longName, p + "/moved.png", p + "/older.png",
                                      p + "/touched.png"}),
            paths);
  EXPECT_TRUE(find(all, p + "/moved.png")->atPath);
  EXPECT_EQ(CacheName(p + "/old.png"), find(all, p + "/moved.png")->stem);

  const KeptOriginal* kb = find(all, p + "/b.png");
  ASSERT_NE(nullptr, kb);
  EXPECT_TRUE(kb->atPath);
  EXPECT_FALSE(kb->pending);
  EXPECT_EQ(1'800'000'000'000'000'000, kb->compressedAtNs);
  ASSERT_EQ(2u, kb->generations.size());
  EXPECT_EQ(CacheName(p + "/b.png") + ".2", kb->generations[0].name);
  EXPECT_EQ(CacheName(p + "/b.png") + ".10", kb->generations[1].name);
  EXPECT_EQ(14, kb->generations[1].size);
  ASSERT_EQ(1u, kb->edits.size());
  EXPECT_EQ(7, kb->edits[0].size);
  EXPECT_EQ(42, kb->edits[0].mtimeNs);  // the edit's own time, from its record

  EXPECT_TRUE(find(all, longName)->atPath);
  EXPECT_FALSE(find(all, p + "/touched.png")->atPath);
  // An older record knows only the output's size, and goes by it; its time
  // is when the record was written.
  EXPECT_TRUE(find(all, p + "/older.png")->atPath);
  EXPECT_GT(find(all, p + "/older.png")->compressedAtNs, 0);
  EXPECT_TRUE(find(all, p + "/a.png")->pending);
}

TEST_F(KeptOriginalsTest, RestoreKeepsAnEditRestoresAMissingFileAndRefusesADamagedBackup) {
  const std::string& p = photos_.Path();
  slot(p + "/edited.png", "original e", "out e", RecordState::kCompressed);
  slot(p + "/gone.png", "original g", "out g", RecordState::kRestoring);
  slot(p + "/damaged.png", "original d", "out d", RecordState::kCompressed);
  testutil::WriteFile(p + "/edited.png", "the user's crop");
  std::filesystem::remove(p + "/gone.png");
  testutil::WriteFile(backupFile(p + "/damaged.png"), "original D");  // same size, other bytes

  std::vector<KeptOriginal> all = KeptOriginals(cache_.Path());
  ASSERT_EQ(3u, all.size());
  for (const KeptOriginal& k : all) {
    bool restored = false;
    const util::Error err = RestoreKeptOriginal(cache_.Path(), k, &restored);
    if (k.path == p + "/damaged.png") {
      EXPECT_TRUE(IsOriginalUnavailable(err)) << err.Message();
      EXPECT_FALSE(restored);
      EXPECT_EQ("out d", testutil::ReadFile(k.path));
    } else {
      EXPECT_TRUE(err.IsOk()) << err.Message();
      EXPECT_TRUE(restored);
    }
  }
  EXPECT_EQ("original e", testutil::ReadFile(p + "/edited.png"));
  EXPECT_EQ("the user's crop", testutil::ReadFile(backupFile(p + "/edited.png") + ".edit-1"));
  EXPECT_EQ("original g", testutil::ReadFile(p + "/gone.png"));
  // Once back, a slot is neither listed nor put back again.
  all = KeptOriginals(cache_.Path());
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(p + "/damaged.png", all[0].path);
  KeptOriginal again;
  again.path = p + "/edited.png";
  bool restored = true;
  EXPECT_TRUE(RestoreKeptOriginal(cache_.Path(), again, &restored).IsOk());
  EXPECT_FALSE(restored);
  EXPECT_EQ("original e", testutil::ReadFile(p + "/edited.png"));
}

TEST_F(KeptOriginalsTest, ASlotThatWentWithAMovedFileIsNeverWrittenForItsOldPath) {
  const std::string& p = photos_.Path();
  BackupRecord moved = slot(p + "/a.png", "original a", "out a", RecordState::kCompressed);
  ASSERT_EQ(0, ::rename((p + "/a.png").c_str(), (p + "/moved.png").c_str()));
  moved.path = p + "/moved.png";
  ASSERT_TRUE(WriteRecord(RecordPathOf(backupFile(p + "/a.png")), moved).IsOk());
  const BackupRecord c = slot(p + "/c.png", "original c", "out c", RecordState::kCompressed);
  testutil::WriteFile(p + "/a.png", "out c");  // a copy of c's output at a's old name

  Backup old(cache_.Path(), p + "/a.png", p + "/a.png");
  BackupRecord copied;
  const util::Error copy = old.CopyOf(Backup(cache_.Path(), p + "/c.png", p + "/c.png"), c, &copied);
  EXPECT_NE(std::string::npos, copy.Message().find("moved there from this path")) << copy.Message();
  util::UniqueFd fd(::open((p + "/a.png").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(0, ::fstat(fd.Get(), &st));
  const util::Error begin = old.Begin(st, fd.Get(), &copied);
  EXPECT_NE(std::string::npos, begin.Message().find("moved there from this path")) << begin.Message();
  EXPECT_EQ("original a", testutil::ReadFile(backupFile(p + "/a.png")));
  BackupRecord now;
  ASSERT_EQ(RecordRead::kOk, ReadRecord(RecordPathOf(backupFile(p + "/a.png")), &now));
  EXPECT_EQ(p + "/moved.png", now.path);
}

TEST_F(KeptOriginalsTest, OneFileClaimedByTwoSlotsIsListedAndRestoredOnce) {
  // a.png's output moved over b.png's in a store where b's slot still says
  // compressed: the file is a's now, and b's original an older one of it.
  const std::string& p = photos_.Path();
  slot(p + "/b.png", "original b", "out b", RecordState::kCompressed);
  BackupRecord a = slot(p + "/a.png", "original a", "out a", RecordState::kCompressed);
  ASSERT_EQ(0, ::rename((p + "/a.png").c_str(), (p + "/b.png").c_str()));
  a.path = p + "/b.png";
  const std::string aRecord = RecordPathOf(backupFile(p + "/a.png"));
  ASSERT_TRUE(WriteRecord(aRecord, a).IsOk());
  // Its record older than b's: only what lies at the path tells.
  struct timespec old[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, aRecord.c_str(), old, 0));

  std::vector<KeptOriginal> all = KeptOriginals(cache_.Path());
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(p + "/b.png", all[0].path);
  EXPECT_EQ(CacheName(p + "/a.png"), all[0].stem);
  EXPECT_TRUE(all[0].atPath);
  ASSERT_EQ(1u, all[0].generations.size());
  EXPECT_EQ(CacheName(p + "/b.png"), all[0].generations[0].name);

  // Gone from the path: the slot whose record was written last is the file's.
  std::filesystem::remove(p + "/b.png");
  all = KeptOriginals(cache_.Path());
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(CacheName(p + "/b.png"), all[0].stem);
  struct timespec later[2] = {{0, UTIME_OMIT}, {3, 0}}, earlier[2] = {{0, UTIME_OMIT}, {2, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, aRecord.c_str(), later, 0));
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, RecordPathOf(backupFile(p + "/b.png")).c_str(), earlier, 0));
  all = KeptOriginals(cache_.Path());
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(CacheName(p + "/a.png"), all[0].stem);
  bool restored = false;
  ASSERT_TRUE(RestoreKeptOriginal(cache_.Path(), all[0], &restored).IsOk());
  EXPECT_TRUE(restored);
  EXPECT_EQ("original a", testutil::ReadFile(p + "/b.png"));
  EXPECT_EQ("original b", testutil::ReadFile(backupFile(p + "/b.png")));
  EXPECT_TRUE(KeptOriginals(cache_.Path()).empty());  // b's claim is listed only with the file's own slot
}

TEST_F(KeptOriginalsTest, ASlotMovedSinceTheListingIsNeverRestoredAtTheListedPath) {
  const std::string& p = photos_.Path();
  slot(p + "/a.png", "original a", "out a", RecordState::kCompressed);
  const std::vector<KeptOriginal> listed = KeptOriginals(cache_.Path());
  ASSERT_EQ(1u, listed.size());
  // Meanwhile an include meets the file moved, and the slot follows it; a
  // new photo takes the old name.
  ASSERT_EQ(0, ::rename((p + "/a.png").c_str(), (p + "/moved.png").c_str()));
  Backup moved(cache_.Path(), p + "/moved.png", p + "/moved.png", listed[0].stem);
  BackupRecord record = listed[0].record;
  ASSERT_TRUE(moved.MovedHere(&record).IsOk());
  testutil::WriteFile(p + "/a.png", "a new photo");

  bool restored = true;
  const util::Error err = RestoreKeptOriginal(cache_.Path(), listed[0], &restored);
  EXPECT_EQ(std::string(kErrMovedAway) + p + "/moved.png", err.Message());
  EXPECT_FALSE(restored);
  EXPECT_EQ("a new photo", testutil::ReadFile(p + "/a.png"));
  EXPECT_EQ("out a", testutil::ReadFile(p + "/moved.png"));
  EXPECT_FALSE(std::filesystem::exists(backupFile(p + "/a.png") + ".edit-1"));
}

TEST(UnderFolderTest, WholePathComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  } cases[] = {
      {"/a/b.png", "/a", true}, {"/a", "/a", true},       {"/ab/c.png", "/a", false}, {"/a/b/c.png", "/a/b", true},
      {"/x.png", "/", true},    {"/a.png", "/a.png", true}, {"/a.pngx", "/a.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.under, UnderFolder(c.path, c.folder)) << c.path << " " << c.folder;
}

}  // namespace
}  // namespace task
