/*
 * Drives a BuildPool from several threads and checks how it limits, orders and reports the work
 * given to Run(). Blockers occupy pool threads from outside, each through a caller thread that
 * stays inside Run() until its gate opens. The tests poll Running() and Waiting() to learn that
 * the pool has reached a state before they act on it, instead of sleeping for a fixed time. The
 * thumbnail tests go through MakeThumbnailPNG(), one of them with the pool from ThumbnailBuilds()
 * fully occupied.
 */
#include "app/util/img/build_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/util/img/thumbnail.h"
#include "app/util/processors.h"
#include "testutil/images.h"
#include "testutil/temp_dir.h"

namespace img {
namespace {

// Yields until `pred` holds; false after ten seconds without.
template <typename Pred>
bool waitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Keeps one thread of a pool busy until Open().
class Blocker {
 public:
  explicit Blocker(BuildPool* pool) : gate_(opened_.get_future().share()) {
    // Run() returns only when its work is done, so the blocking call needs a thread of its own.
    // The lambdas hold copies of the shared future and never touch the Blocker.
    caller_ = std::thread([pool, gate = gate_] { pool->Run([gate] { gate.wait(); }); });
  }
  ~Blocker() {
    Open();
    caller_.join();
  }
  void Open() {
    // A promise takes its value once and throws on a second try; the flag lets the destructor
    // follow an explicit Open().
    if (!open_) opened_.set_value();
    open_ = true;
  }

 private:
  // Must stay declared before gate_, which is initialised from this promise's future.
  std::promise<void> opened_;
  std::shared_future<void> gate_;
  std::thread caller_;
  bool open_ = false;
};

TEST(BuildPoolTest, RunsAtMostItsSizeAtOnceInArrivalOrder) {
  BuildPool pool(2);
  ASSERT_EQ(2u, pool.Size());
  auto first = std::make_unique<Blocker>(&pool);
  auto second = std::make_unique<Blocker>(&pool);
  ASSERT_TRUE(waitUntil([&] { return pool.Running() == 2; }));

  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, mostInside{0};
  std::vector<std::thread> callers;
  constexpr int kCallers = 5;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      pool.Run([&, i] {
        const int now = ++inside;
        int seen = mostInside.load();
        // A failed exchange reloads `seen`, so the loop ends once the stored maximum is at least
        // `now`.
        while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          order.push_back(i);
        }
        for (int k = 0; k < 100; ++k) std::this_thread::yield();  // room for a second runner to show
        --inside;
      });
    });
    // The next caller starts only once this one waits, so arrival order is i.
    ASSERT_TRUE(waitUntil([&] { return pool.Waiting() == static_cast<unsigned>(i + 1); })) << i;
  }
  EXPECT_TRUE(order.empty()) << "work ran while every thread was busy";

  first->Open();  // one thread frees up; the other stays busy
  for (auto& t : callers) t.join();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
  EXPECT_EQ(1, mostInside.load());
  EXPECT_EQ(0u, pool.Waiting());
}

TEST(BuildPoolTest, RethrowsWhatTheWorkThrewAndKeepsRunning) {
  BuildPool pool(1);
  EXPECT_THROW(pool.Run([] { throw std::runtime_error("out of memory"); }), std::runtime_error);
  int ran = 0;
  pool.Run([&] { ++ran; });
  EXPECT_EQ(1, ran);
}

TEST(BuildPoolTest, ThumbnailsWaitForAFreeThread) {
  testutil::TempDir dir;
  const std::string path = dir.Path() + "/wide.png";
  testutil::WriteFile(path, testutil::MakePng(800, 600));

  BuildPool& pool = ThumbnailBuilds();
  ASSERT_EQ(util::Processors(), pool.Size());
  std::vector<std::unique_ptr<Blocker>> blockers;
  // Takes every thread of the pool, so the thumbnail build below has to queue.
  for (unsigned i = 0; i < pool.Size(); ++i) blockers.push_back(std::make_unique<Blocker>(&pool));
  ASSERT_TRUE(waitUntil([&] { return pool.Running() == pool.Size(); }));

  std::atomic<bool> done{false};
  util::Error err;
  std::vector<uint8_t> png;
  std::thread build([&] {
    err = MakeThumbnailPNG(path, &png);
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return pool.Waiting() == 1; }));
  EXPECT_FALSE(done.load());

  blockers.front()->Open();
  build.join();
  ASSERT_FALSE(err) << err.Message();
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(testutil::DecodePngRgb(std::string(png.begin(), png.end()), &rgb));
  // 800x600 comes out as 400x300 with three bytes a pixel: 360000 bytes.
  EXPECT_EQ(400u * 300u * 3u, rgb.size());
  blockers.clear();
}

TEST(BuildPoolTest, ThumbnailPNGErrorsLeaveTheOutputAlone) {
  testutil::TempDir dir;
  const std::string path = dir.Path() + "/notes.png";
  testutil::WriteFile(path, "not an image");
  // Marker bytes, so that clearing or appending to the output before failing would show.
  std::vector<uint8_t> png{1, 2, 3};
  util::Error err = MakeThumbnailPNG(path, &png);
  EXPECT_EQ(kErrUnknownFormat, err.Message());
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), png);
}

}  // namespace
}  // namespace img
