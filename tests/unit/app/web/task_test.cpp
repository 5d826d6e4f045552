#include "app/web/task.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/task/task_fixture.h"
#include "app/task/task_manager.h"
#include "app/web/http/engine.h"
#include "app/web/http/exchange.h"

namespace web {
namespace {

// GET /images?detail=1 against a real task manager whose tools act by the
// file's name: "fail" fails, "same" leaves the file as it was (not smaller),
// "gate" waits for the file GATE first; the others halve the file.
class ImagesDetailTest : public task::TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    // The tools see a private copy, not the name: each file says what its
    // tool does by a chunk of its own (Png()).
    WriteTool("pngquant-mod", "if grep -q fAIL \"$1\"; then exit 1; fi\nif grep -q sAME \"$1\"; then exit 0; fi\n"
                              "if grep -q gATE \"$1\"; then while [ ! -e \"" +
                                  (root_ / "GATE").string() + "\" ]; do sleep 0.01; done; fi\n" +
                                  "head -c $(( $(wc -c < \"$1\") / 2 )) \"$1\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"");
    manager_ = std::make_unique<task::TaskManager>(1, config_);  // two jobs at most
    manager_->OnCompressSuccess = [this](task::TaskImage&) { ended(); };
    manager_->OnCompressFailed = [this](task::TaskImage&, const util::Error&) { ended(); };
    engine_.GET("/images", "images", [this](http::Context& c) { RegisterImages(*manager_, c); });
  }
  void TearDown() override {
    OpenGate();
    manager_->Stop();
    if (dispatcher_.joinable()) dispatcher_.join();
    manager_.reset();
    TaskTest::TearDown();
  }

  void ended() {
    std::lock_guard<std::mutex> lock(mu_);
    ++ends_;
    cv_.notify_all();
  }
  void WaitForEnds(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ends_ >= n; })) << ends_ << " of " << n;
  }
  void RunDispatcher() {
    dispatcher_ = std::thread([this] { manager_->ForeverDoCompress(); });
  }
  void OpenGate() { std::ofstream(root_ / "GATE") << ""; }
  // A PNG file named `name`, whose quantiser fails ("fail..."), leaves it
  // as it is ("same..."), waits for the gate ("gate...") or halves it.
  std::string Png(const std::string& name) {
    const std::string chunk = name.rfind("fail", 0) == 0   ? "fAIL"
                              : name.rfind("same", 0) == 0 ? "sAME"
                              : name.rfind("gate", 0) == 0 ? "gATE"
                                                           : "";
    return WriteImage(name, PngBytes(chunk));
  }

  std::string Listing(const std::string& query = "?detail=1") {
    http::testing::Reply r = http::testing::Exchange(engine_, "GET", "/images" + query);
    EXPECT_EQ(200, r.status);
    return r.body;
  }
  static constexpr std::string_view kDefaultSettings =
      R"({"jpegQuality":67,"keepDates":false,"mode":"lossy","pngQuality":"10-98","stripLocation":false})";
  // The image object of `image` as a listing with detail writes it.
  static std::string Object(const task::TaskImage& image, std::string_view state, std::string_view error = "",
                            std::string_view reason = "") {
    std::string o = "{";
    if (image.IsCompressed()) o += "\"compressedSize\":" + std::to_string(image.CompressedSize()) + ",";
    if (!error.empty()) o += "\"error\":\"" + std::string(error) + "\",";
    o += "\"id\":\"" + image.ID + "\",\"originalSize\":" + std::to_string(image.OriginalSize) + ",\"path\":\"" +
         image.Path + "\",";
    if (!reason.empty()) o += "\"reason\":\"" + std::string(reason) + "\",";
    // What made a compressed file: here always the defaults.
    if (image.IsCompressed()) o += "\"settings\":" + std::string(kDefaultSettings) + ",";
    o += "\"state\":\"" + std::string(state) + "\"}";
    return o;
  }

  http::testing::ReleaseMode release_;
  http::Engine engine_;
  std::unique_ptr<task::TaskManager> manager_;
  std::thread dispatcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ends_ = 0;
};

TEST_F(ImagesDetailTest, EachImageShowsWhereItsJobStands) {
  auto added = manager_->Include({(root_ / "images").string(), Png("fail.png"),
                                  Png("gate.png"), Png("ok.png"),
                                  Png("same.png")});
  ASSERT_EQ(4u, added.size());
  const auto& [fail, gate, ok, same] = std::tie(*added[0], *added[1], *added[2], *added[3]);
  // Nothing runs yet: all queued.
  EXPECT_EQ("{\"files\":[" + Object(fail, kStateWaiting) + "," + Object(gate, kStateWaiting) + "," +
                Object(ok, kStateWaiting) + "," + Object(same, kStateWaiting) + "]}\n",
            Listing());

  // The gate's job holds one of the two slots; the other three finish
  // through the other, in path order.
  RunDispatcher();
  WaitForEnds(3);
  ASSERT_TRUE(ok.IsCompressed());
  EXPECT_EQ("{\"files\":[" + Object(fail, kStateFailed, "COMPRESS_FAILED", "pngquant-mod: exit status 1") + "," +
                Object(gate, kStateCompressing) +
                "," + Object(ok, kStateCompressed) + "," + Object(same, kStateNotSmaller, "COMPRESS_LARGER") + "]}\n",
            Listing());

  OpenGate();
  WaitForEnds(4);
  ASSERT_TRUE(gate.IsCompressed());
  EXPECT_NE(std::string::npos, Listing().find(Object(gate, kStateCompressed))) << Listing();
}

TEST_F(ImagesDetailTest, RestoringAndQueueingAgainChangeTheState) {
  auto added = manager_->Include({Png("a.png"), Png("b.png")});
  ASSERT_EQ(2u, added.size());
  task::TaskImage& a = *added[0];
  task::TaskImage& b = *added[1];
  // A restore takes a waiting image out of the queue: idle.
  manager_->Restore({b.ID});
  EXPECT_EQ("{\"files\":[" + Object(a, kStateWaiting) + "," + Object(b, kStateIdle) + "]}\n", Listing());

  RunDispatcher();
  WaitForEnds(1);
  ASSERT_TRUE(a.IsCompressed());
  EXPECT_EQ("{\"files\":[" + Object(a, kStateCompressed) + "," + Object(b, kStateIdle) + "]}\n", Listing());

  // Queued again while compressed: its job refuses, and it shows compressed
  // again, as its file still is.
  manager_->Compress({a.ID});
  WaitForEnds(2);
  ASSERT_TRUE(a.IsCompressed());
  EXPECT_NE(std::string::npos, Listing().find(Object(a, kStateCompressed))) << Listing();

  // Restored: said so, without a compressed size (b, only taken out of the queue, stays idle).
  manager_->Restore({a.ID});
  ASSERT_FALSE(a.IsCompressed());
  EXPECT_EQ("{\"files\":[" + Object(a, kStateRestored) + "," + Object(b, kStateIdle) + "]}\n", Listing());

  // Queued with no dispatcher to take it: waiting.
  manager_->Stop();
  dispatcher_.join();
  manager_->Compress({b.ID});
  EXPECT_EQ("{\"files\":[" + Object(a, kStateRestored) + "," + Object(b, kStateWaiting) + "]}\n", Listing());
}

TEST_F(ImagesDetailTest, WithoutDetailTheReplyIsUnchanged) {
  auto added = manager_->Include({Png("fail.png"), Png("ok.png")});
  RunDispatcher();
  WaitForEnds(2);
  ASSERT_TRUE(added[1]->IsCompressed());
  const std::string plain = "{\"files\":[{\"id\":\"" + added[0]->ID + "\",\"originalSize\":" +
                            std::to_string(added[0]->OriginalSize) + ",\"path\":\"" + added[0]->Path +
                            "\"},{\"compressedSize\":" + std::to_string(added[1]->CompressedSize()) + ",\"id\":\"" +
                            added[1]->ID + "\",\"originalSize\":" + std::to_string(added[1]->OriginalSize) +
                            ",\"path\":\"" + added[1]->Path + "\"}]}\n";
  for (const char* query : {"", "?", "?detail=0", "?detail=", "?detail=true", "?Detail=1", "?detail=%zz"}) {
    EXPECT_EQ(plain, Listing(query)) << query;
  }
  EXPECT_NE(plain, Listing("?x=1&detail=1"));
}

}  // namespace
}  // namespace web
