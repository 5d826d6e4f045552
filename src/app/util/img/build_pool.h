// A fixed set of threads for heavy work, taken first come, first served.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "app/util/mutex.h"

namespace img {

/// Runs work on a fixed number of threads of its own, in the order it was
/// handed in, while each caller waits for its own work. So no more than that
/// many run at once however many callers there are, and the memory the work
/// allocates stays with the same few threads (and their allocator arenas)
/// instead of spreading over every caller's.
class BuildPool {
 public:
  /// Starts `threads` (at least 1) worker threads.
  explicit BuildPool(unsigned threads);
  /// Waits for the work handed in so far, then ends the threads.
  ~BuildPool();
  BuildPool(const BuildPool&) = delete;
  BuildPool& operator=(const BuildPool&) = delete;

  /// Runs `work` on one of the pool's threads once every earlier call's work
  /// has started and a thread is free; returns when `work` has returned, and
  /// rethrows what it threw. REQUIRES: `work` does not wait for later work of
  /// this pool.
  void Run(const std::function<void()>& work) LOCKS_EXCLUDED(mu_);

  unsigned Size() const { return static_cast<unsigned>(threads_.size()); }
  /// Work running right now (tests and diagnostics).
  unsigned Running() LOCKS_EXCLUDED(mu_);
  /// Work waiting for a free thread right now (tests and diagnostics).
  unsigned Waiting() LOCKS_EXCLUDED(mu_);

 private:
  // Lives on the stack of the caller of Run, which waits until it is done.
  struct Job {
    const std::function<void()>* work = nullptr;
    bool done = false;
    std::exception_ptr error;
  };

  void loop() LOCKS_EXCLUDED(mu_);

  util::Mutex mu_;
  util::CondVar queued_{&mu_};    // a job was queued, or the pool is stopping
  util::CondVar finished_{&mu_};  // a job is done
  std::deque<Job*> queue_ GUARDED_BY(mu_);
  unsigned running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // constant after construction
};

}  // namespace img
