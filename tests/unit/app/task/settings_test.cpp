#include "app/task/settings.h"

#include <gtest/gtest.h>

#include "app/task/record.h"

namespace task {
namespace {

TEST(SettingsTest, MembersChangeOnlyThemselvesAndAnyBadOneRefusesTheWhole) {
  Settings s;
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
    altered.replace(altered.find(good), good.size(), bad);
    EXPECT_FALSE(ParseRecord(altered, &back)) << bad;
  }
}

TEST(SettingsTest, TheFileLivesInTheConfigHome) {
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
