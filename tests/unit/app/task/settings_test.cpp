/*
 * Checks the settings in three forms: the JSON that a call sends, the settings line of a backup
 * record, and the file that a store loads and saves. Refused JSON must leave the old values
 * untouched. The store test saves, loads the same path into a new store, and then writes damaged
 * watch lists by hand to see that the other members survive. Two smaller tests cover UTC time text
 * and the choice of the file's path.
 */
#include "app/task/settings.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/task/record.h"
#include "testutil/temp_dir.h"

namespace task {
namespace {

TEST(SettingsTest, MembersChangeOnlyThemselvesAndAnyBadOneRefusesTheWhole) {
  Settings s;
  // The result is an error, so false means success. JpegQuality is accepted with a capital first
  // letter, while SettingsJson writes the name with a small one.
  ASSERT_FALSE(ApplySettingsJson(R"({"JpegQuality":100,"pngQuality":"0-100","mode":"lossless"})", &s));
  Settings want;
  want.jpegQuality = 100;
  want.pngQualityMin = 0;
  want.pngQualityMax = 100;
  want.lossless = true;
  EXPECT_EQ(want, s);
  EXPECT_EQ(R"({"jpegQuality":100,"keepDates":false,"mode":"lossless","pngQuality":"0-100","stripLocation":false})",
            SettingsJson(s));
  ASSERT_FALSE(ApplySettingsJson(R"({"jpegQuality":80.0})", &s));  // the same number, written as a float
  EXPECT_EQ(80, s.jpegQuality);
  want = s;
  for (const char* bad : {R"({"keepDates":true,"jpegQuality":0})", R"({"pngQuality":"5-4"})",
                          R"({"pngQuality":"+5-40"})", R"({"pngQuality":"5-40-60"})", R"({"pngQuality":"05- 9"})",
                          R"({"pngQuality":""})", R"({"mode":null})", R"({"keepDates":0})", R"({"x":1})", "[]",
                          "{", R"({"jpegQuality":1e400})", R"({"jpegQuality":-2147483649})"}) {
    // The first entry begins with a valid keepDates and fails on jpegQuality 0, so nothing may be
    // applied before the whole text has passed. 1e400 is beyond a double, and -2147483649 is one
    // below the smallest 32-bit integer; neither may be clamped or wrapped into a quality.
    EXPECT_TRUE(ApplySettingsJson(bad, &s)) << bad;
    EXPECT_EQ(want, s) << bad;
  }
  EXPECT_EQ("pngQuality: must be \"MIN-MAX\" with 0 <= MIN <= MAX <= 100",
            ApplySettingsJson(R"({"pngQuality":"9-1"})", &s).Message());
}

TEST(SettingsTest, RecordLineRoundTripsAndADefaultRecordHasNone) {
  BackupRecord r;
  r.state = RecordState::kCompressed;
  r.size = 10;
  r.compressedSize = 5;
  r.sha256 = std::string(64, 'c');
  EXPECT_EQ(std::string::npos, FormatRecord(r).find("settings"));  // as every older record reads
  BackupRecord back;
  ASSERT_TRUE(ParseRecord(FormatRecord(r), &back));
  EXPECT_TRUE(back.settings.IsDefault());

  r.settings.keepDates = true;
  r.settings.lossless = true;
  // 1 is the lowest JPEG quality, as 0 is refused below, and 40-40 shows that the two PNG bounds
  // may be equal.
  r.settings.jpegQuality = 1;
  r.settings.pngQualityMin = 40;
  r.settings.pngQualityMax = 40;
  r.settings.stripLocation = true;
  const std::string text = FormatRecord(r);
  EXPECT_NE(std::string::npos,
            text.find("settings keep_dates=1 mode=lossless jpeg_quality=1 png_quality=40-40 strip_location=1\n"));
  ASSERT_TRUE(ParseRecord(text, &back)) << text;
  EXPECT_EQ(r.settings, back.settings);

  const std::string good = "settings keep_dates=1 mode=lossless jpeg_quality=1 png_quality=40-40 strip_location=1";
  for (const char* bad : {"settings keep_dates=1 mode=lossless jpeg_quality=1 png_quality=40-40",
                          "settings keep_dates=2 mode=lossless jpeg_quality=1 png_quality=40-40 strip_location=1",
                          "settings keep_dates=1 mode=lossless jpeg_quality=0 png_quality=40-40 strip_location=1",
                          "settings keep_dates=1 mode=lossless jpeg_quality=1 png_quality=40-40 strip_location=1 x=1",
                          "settings keep_dates=1 keep_dates=1 jpeg_quality=1 png_quality=40-40 strip_location=1"}) {
    std::string altered = text;
    // The entries cover a missing member, values out of range, an extra member, and keep_dates
    // repeated where mode belongs. The newline is not part of the replaced text, so the following
    // lines stay intact.
    altered.replace(altered.find(good), good.size(), bad);
    EXPECT_FALSE(ParseRecord(altered, &back)) << bad;
  }
}

TEST(SettingsTest, UtcTextRoundTripsWholeSeconds) {
  EXPECT_EQ("2027-01-02T22:00:00Z", UtcText(1798927200));
  int64_t s = 0;
  ASSERT_TRUE(ParseUtcText("2027-01-02T22:00:00Z", &s));
  EXPECT_EQ(1798927200, s);
  for (const char* bad : {"2027-01-02T22:00:00", "2027-01-02 22:00:00Z", "2027-02-30T22:00:00Z", "x",
                          "2027-01-02T22:00:00.5Z"}) {
    // 2027-02-30 has the right shape but is no real day, and must not be carried over into March.
    // A fraction is refused because this form holds whole seconds.
    EXPECT_FALSE(ParseUtcText(bad, &s)) << bad;
  }
}

// The watch list and the settle time live in the settings file beside the
// image settings, and a damaged one costs only itself.
TEST(SettingsTest, WatchMembersAreKeptApartFromTheImageSettings) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Path() + "/compress-server";
  const std::string path = dir + "/settings.json";
  SettingsStore store;
  store.Load(path);
  EXPECT_EQ(kDefaultWatchSettleSeconds, store.WatchSettleSeconds());
  EXPECT_TRUE(store.WatchList().empty());
  Settings now;
  util::Error notSaved;
  int settle = -1;
  // A refused text is the returned error, while trouble with saving comes back apart in notSaved.
  // The directory does not exist yet, so this first save has to create it.
  ASSERT_FALSE(store.Update(R"({"jpegQuality":70,"WatchSettleSeconds":0})", &now, &notSaved, &settle));
  ASSERT_FALSE(notSaved);
  EXPECT_EQ(0, settle);
  EXPECT_EQ(70, now.jpegQuality);
  for (const char* bad : {R"({"watchSettleSeconds":3601})", R"({"watchSettleSeconds":-1})",
                          R"({"watchSettleSeconds":true})", R"({"watch":[]})", R"({"jpegQuality":0,"watchSettleSeconds":5})"}) {
    EXPECT_TRUE(store.Update(bad, &now, &notSaved, &settle)) << bad;
    // The settle time stays at the 0 set above. The last entry has a valid settle time beside a
    // bad jpegQuality, so one bad member holds back the other here too.
    EXPECT_EQ(0, store.WatchSettleSeconds()) << bad;
  }
  // Never an image setting: a call's settings refuse it.
  Settings call;
  EXPECT_TRUE(ApplySettingsJson(R"({"watchSettleSeconds":2})", &call));

  // The first time has a fraction of a second, which must survive the file to the nanosecond.
  const std::vector<WatchEntry> list{{"/a/b", 1798927200123456789, 7}, {"/c", 0, 0}};
  ASSERT_FALSE(store.SetWatchList(list));
  SettingsStore again;
  again.Load(path);
  EXPECT_EQ(list, again.WatchList());
  EXPECT_EQ(0, again.WatchSettleSeconds());
  EXPECT_EQ(70, again.Get().jpegQuality);

  // A damaged list: the image settings and the settle time stay, the list is
  // empty, and the file is kept aside at the next save.
  for (const char* watch : {R"("watch":[{"path":"rel"}])", R"("watch":{"path":"/a"})",
                            R"("watch":[{"path":"/a","compressed":-1}])", R"("watch":[{"path":"/a/../b"}])",
                            R"("watch":[{"path":"/a","lastWatched":"yesterday"}])"}) {
    // 71 and 9 differ from the 70 and 0 saved earlier, so finding them shows that they were read
    // from this damaged file.
    std::ofstream(path, std::ios::trunc) << R"({"jpegQuality":71,"watchSettleSeconds":9,)" << watch << "}";
    SettingsStore damaged;
    damaged.Load(path);
    EXPECT_TRUE(damaged.WatchList().empty()) << watch;
    EXPECT_EQ(71, damaged.Get().jpegQuality) << watch;
    EXPECT_EQ(9, damaged.WatchSettleSeconds()) << watch;
  }
  // A list saved with whole seconds only reads them.
  std::ofstream(path, std::ios::trunc) << R"({"watch":[{"compressed":3,"lastWatched":"2027-01-02T22:00:00Z","path":"/p"}]})";
  SettingsStore seconds;
  seconds.Load(path);
  // The whole seconds are scaled to nanoseconds: 1798927200 becomes 1798927200000000000.
  EXPECT_EQ((std::vector<WatchEntry>{{"/p", 1798927200000000000, 3}}), seconds.WatchList());
}

TEST(SettingsTest, TheFileLivesInTheConfigHome) {
  // An absolute config home wins. A relative, empty or null one is passed over, as the XDG base
  // directory rules ask, in favour of .config under the home directory. With neither usable the
  // path is empty.
  EXPECT_EQ("/c/compress-server/settings.json", SettingsPath("/c", "/h"));
  EXPECT_EQ("/h/.config/compress-server/settings.json", SettingsPath("rel", "/h"));
  EXPECT_EQ("/h/.config/compress-server/settings.json", SettingsPath("", "/h"));
  EXPECT_EQ("/h/.config/compress-server/settings.json", SettingsPath(nullptr, "/h"));
  EXPECT_EQ("/c/compress-server/settings.json", SettingsPath("/c", nullptr));
  EXPECT_EQ("", SettingsPath(nullptr, ""));
  EXPECT_EQ("", SettingsPath("rel", nullptr));
}

}  // namespace
}  // namespace task
