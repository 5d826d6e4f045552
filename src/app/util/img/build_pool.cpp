/*
 * Runs callers' work on a fixed set of threads, in the order queued, while each caller blocks in
 * Run until its own job is done. An exception thrown by the work is carried back and rethrown
 * there. Destruction lets the threads empty the queue before joining them.
 */
#include "app/util/img/build_pool.h"

namespace img {

BuildPool::BuildPool(unsigned threads) {
  if (threads < 1) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

BuildPool::~BuildPool() {
  {
    util::MutexLock lock(&mu_);
    stopping_ = true;
    queued_.SignalAll();
  }
  for (std::thread& t : threads_) t.join();
}

void BuildPool::Run(const std::function<void()>& work) {
  Job job;
  job.work = &work;
  util::MutexLock lock(&mu_);
  // The queue holds a pointer into this stack frame, which stays valid because Run waits for done.
  queue_.push_back(&job);
  queued_.Signal();
  while (!job.done) finished_.Wait();
  if (job.error) std::rethrow_exception(job.error);
}

void BuildPool::loop() {
  for (;;) {
    Job* job = nullptr;
    {
      util::MutexLock lock(&mu_);
      while (queue_.empty() && !stopping_) queued_.Wait();
      if (queue_.empty()) return;  // stopping, and nothing is left to do
      job = queue_.front();
      queue_.pop_front();
      ++running_;
    }
    // The work runs without the pool's lock, so callers can queue meanwhile.
    std::exception_ptr error;
    try {
      (*job->work)();
    } catch (...) {
      error = std::current_exception();
    }
    util::MutexLock lock(&mu_);
    --running_;
    job->error = error;
    job->done = true;
    // Callers share this condition, so all are woken and each checks its own job.
    finished_.SignalAll();
  }
}

unsigned BuildPool::Running() {
  util::MutexLock lock(&mu_);
  return running_;
}

unsigned BuildPool::Waiting() {
  util::MutexLock lock(&mu_);
  return static_cast<unsigned>(queue_.size());
}

}  // namespace img
