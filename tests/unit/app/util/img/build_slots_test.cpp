/*
 * Checks the limiter on simultaneous thumbnail builds, first with a BuildSlots of its own and then
 * with the shared one that MakeThumbnail goes through. Both tests fill the slots with Hold
 * objects, poll Waiting() until another thread has queued, and then destroy a Hold to let the
 * queue move. Polling the counter, not sleeping, makes the order of events certain.
 */
#include "app/util/img/build_slots.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/util/img/thumbnail.h"
#include "testutil/images.h"
#include "testutil/temp_dir.h"

namespace img {
namespace {

// Spins (with yields) until `pred` holds; false after ten seconds without.
template <typename Pred>
bool waitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BuildSlotsTest, AdmitsAtMostCapacityInArrivalOrder) {
  BuildSlots slots(3);
  // Two slots stay taken, so the waiters below share the one that is left.
  auto held1 = std::make_unique<BuildSlots::Hold>(&slots);
  auto held2 = std::make_unique<BuildSlots::Hold>(&slots);
  auto held3 = std::make_unique<BuildSlots::Hold>(&slots);
  ASSERT_EQ(3u, slots.InUse());

  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, mostInside{0};
  std::vector<std::thread> waiters;
  constexpr int kWaiters = 5;
  for (int i = 0; i < kWaiters; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs;
    // the rest is shared by reference and outlives the threads, which are joined below.
    waiters.emplace_back([&, i] {
      BuildSlots::Hold slot(&slots);
      int now = ++inside;
      int seen = mostInside.load();
      // Raises mostInside to now unless a higher value is already stored. A failed exchange
      // reloads seen, so the loop also ends when another thread has recorded at least as much.
      while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      }
      for (int k = 0; k < 100; ++k) std::this_thread::yield();  // give a second holder a chance to show
      --inside;
    });
    // Start the next waiter only once this one queues, so arrival order is i.
    ASSERT_TRUE(waitUntil([&] { return slots.Waiting() == static_cast<unsigned>(i + 1); })) << i;
  }
  EXPECT_EQ(0, inside.load()) << "a waiter got in while every slot was taken";

  // One slot opens for five waiters, so they must pass through it one at a time, in queue order.
  held3.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
  EXPECT_EQ(1, mostInside.load());
  EXPECT_EQ(2u, slots.InUse());
  EXPECT_EQ(0u, slots.Waiting());
}

TEST(BuildSlotsTest, MakeThumbnailWaitsForAFreeSlot) {
  testutil::TempDir dir;
  const std::string path = dir.Path() + "/big.png";
  testutil::WriteFile(path, testutil::MakePng(800, 600));

  BuildSlots& slots = ThumbnailBuilds();
  ASSERT_EQ(std::max(1u, std::thread::hardware_concurrency()), slots.Capacity());
  std::vector<std::unique_ptr<BuildSlots::Hold>> all;
  for (unsigned i = 0; i < slots.Capacity(); ++i) all.push_back(std::make_unique<BuildSlots::Hold>(&slots));

  std::atomic<bool> done{false};
  util::Error err;
  Image thumb;
  std::thread build([&] {
    err = MakeThumbnail(path, &thumb);
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return slots.Waiting() == 1; }));
  EXPECT_FALSE(done.load());

  // One free slot is enough for the queued build; until then it cannot finish, so done stays false
  // above.
  all.pop_back();
  build.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(400u, thumb.width);
  EXPECT_EQ(300u, thumb.height);
  all.clear();
  EXPECT_EQ(0u, slots.InUse());
}

}  // namespace
}  // namespace img
