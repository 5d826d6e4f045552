/*
 * Feeds a Run the JSON frames it would get from the event hub and checks what it records for each
 * image. Expect registers an image, OnEvent applies events by id, and Settle closes what no event
 * has finished; Count, the progress line and the summaries are then derived from that state.
 * Elapsed times are passed in as arguments, so the expected texts are exact.
 */
#include "client/run.h"

#include <gtest/gtest.h>

#include "app/task/codes.h"
#include "app/web/events.h"

namespace client {
namespace {

using task::kErrCompressFailed;
using task::kErrCompressFileFailed;
using task::kErrCompressLarger;

// The event frames as the hub writes them.
std::string start(const std::string& id) {
  // The id goes into the JSON unescaped, so the tests use ids without quotes or backslashes.
  return R"({"event":")" + std::string(web::kEventStart) + R"(","id":")" + id + R"("})";
}
std::string success(const std::string& id, int size) {
  return R"({"compressedSize":)" + std::to_string(size) + R"(,"event":")" + std::string(web::kEventSuccess) +
         R"(","id":")" + id + R"("})";
}
std::string failed(const std::string& id, std::string_view code) {
  return R"({"error":")" + std::string(code) + R"(","event":")" + std::string(web::kEventFailed) + R"(","id":")" +
         id + R"("})";
}

TEST(RunTest, EventsBeforeTheImageIsKnownAreKept) {
  client::Run run;
  ASSERT_TRUE(run.OnEvent(start("7")));
  ASSERT_TRUE(run.OnEvent(success("7", 40)));
  // Registering the id applies the events kept for it, so the run is done at once.
  run.Expect("7", "/p/a.png", 100);
  ASSERT_TRUE(run.Done());
  const RunImage& image = run.Images()[0];
  EXPECT_EQ(image.outcome, Outcome::kCompressed);
  EXPECT_EQ(image.compressedSize, 40);
  // Each finished image is handed out once: the second call returns nothing.
  EXPECT_EQ(run.TakeFinished().size(), 1u);
  EXPECT_TRUE(run.TakeFinished().empty());
}

TEST(RunTest, FirstFinalEventDecides) {
  client::Run run;
  run.Expect("1", "/p/a.png", 100);
  run.Expect("1", "/p/a.png", 100);  // named twice, one image
  run.OnEvent(success("1", 60));
  // A second /compress of a compressed image ends in a failure event.
  run.OnEvent(failed("1", kErrCompressFailed));
  ASSERT_EQ(run.Images().size(), 1u);
  EXPECT_EQ(run.Images()[0].outcome, Outcome::kCompressed);
}

TEST(RunTest, CountsAndBytes) {
  client::Run run;
  run.Expect("1", "/p/a.png", 100);
  run.Expect("2", "/p/b.png", 200);
  run.Expect("3", "/p/c.png", 300);
  run.Expect("4", "/p/d.png", 400);
  // Counts as finished and adds its bytes, but no event ended it, so finishedByEvent stays at 3
  // below.
  run.AddAlreadyCompressed("5", "/p/e.png", 500, 100);
  run.OnEvent(success("1", 50));
  run.OnEvent(failed("2", kErrCompressLarger));
  run.OnEvent(failed("3", kErrCompressFileFailed));
  // Started but not ended: image 4 counts as running and as pending too, since running is a part
  // of pending.
  run.OnEvent(start("4"));
  // Both frames are rejected, the second because it names no event, and the totals below show that
  // neither altered image 4.
  EXPECT_FALSE(run.OnEvent("not json"));
  EXPECT_FALSE(run.OnEvent(R"({"id":"4"})"));

  Totals t = run.Count();
  EXPECT_EQ(t.images, 5u);
  EXPECT_EQ(t.compressed, 1u);
  EXPECT_EQ(t.alreadyCompressed, 1u);
  // kErrCompressLarger has its own count apart from failures. In both cases the file keeps its
  // size, so its bytes after equal its bytes before.
  EXPECT_EQ(t.notSmaller, 1u);
  EXPECT_EQ(t.failed, 1u);
  EXPECT_EQ(t.pending, 1u);
  EXPECT_EQ(t.running, 1u);
  EXPECT_EQ(t.finishedByEvent, 3u);
  // Finished images only: 100+200+300+500 before, 50+200+300+100 after.
  EXPECT_EQ(t.bytesBefore, 1100);
  EXPECT_EQ(t.bytesAfter, 650);
  EXPECT_EQ(run.Images()[2].error, kErrCompressFileFailed);

  const std::string summary = SummaryText(run, std::chrono::seconds(75), true);
  EXPECT_NE(summary.find("5 images: 1 compressed, 1 already compressed, 1 not smaller (kept), 1 failed\n"),
            std::string::npos) << summary;
  // 1100 - 650 = 450 bytes saved, and 450 / 1100 is 40.9%. 1100 bytes print as 1.1 KiB, while 650
  // stay below 1024 and print as bytes.
  EXPECT_NE(summary.find("saved 450 bytes (1.1 KiB -> 650 B, 40.9%) in 1:15\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  " + std::string(kErrCompressFileFailed) + " /p/c.png\n"), std::string::npos) << summary;
  // Waiting is pending less running, here 1 - 1 = 0.
  EXPECT_NE(summary.find("interrupted: 1 images not finished (1 running, 0 waiting)"), std::string::npos) << summary;
  // Nothing skipped: neither summary says a word of it.
  EXPECT_EQ(summary.find("skipped"), std::string::npos) << summary;
  EXPECT_EQ(SummaryJson(run, std::chrono::seconds(75), true).Dump().find("skipped"), std::string::npos);
  run.SetSkipped(3);
  EXPECT_NE(SummaryText(run, std::chrono::seconds(75), true).find("3 paths or folder entries skipped"),
            std::string::npos);
  EXPECT_NE(SummaryJson(run, std::chrono::seconds(75), true).Dump().find("\"skipped\":3,"), std::string::npos);
}

TEST(RunTest, SettleAfterTheEventsEnded) {
  client::Run run;
  run.Expect("1", "/p/a.png", 100);
  run.Expect("2", "/p/b.png", 200);
  // Takes the compressed sizes by id. Image 1 is listed and becomes compressed; image 2 is absent
  // and ends as unknown, which still lets the run count as done.
  run.Settle({{"1", 30}});
  EXPECT_TRUE(run.Done());
  EXPECT_EQ(run.Images()[0].outcome, Outcome::kCompressed);
  EXPECT_EQ(run.Images()[0].compressedSize, 30);
  EXPECT_EQ(run.Images()[1].outcome, Outcome::kUnknown);
}

TEST(RunTest, ProgressLineEstimatesFromImagesWaitedFor) {
  Totals t;
  t.images = 10;
  // Four of the ten are finished, but only two of them by event, and only those set the pace: 20 s
  // / 2 = 10 s each, so 60 s for six. Counting all four would give 0:30.
  t.pending = 6;
  t.finishedByEvent = 2;  // two in 20 s: six more take a minute
  t.bytesBefore = 2048;
  t.bytesAfter = 1024;
  t.failed = 1;
  EXPECT_EQ(ProgressLine(t, std::chrono::seconds(20)),
            "4/10 images  2.0 KiB -> 1.0 KiB (50.0% saved)  1 failed  0:20 elapsed, ~1:00 left");
}

TEST(RunTest, HumanSizes) {
  // The unit changes exactly at a power of 1024, and one decimal is shown from KiB upwards.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
      {5 * 1024 * 1024, "5.0 MiB"}, {int64_t{3} << 30, "3.0 GiB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(HumanSize(bytes), text) << bytes;
  // 3725 s is 3600 + 2 * 60 + 5. From an hour on, the minutes are padded to two digits.
  EXPECT_EQ(Clock(std::chrono::seconds(3725)), "1:02:05");
}

}  // namespace
}  // namespace client
