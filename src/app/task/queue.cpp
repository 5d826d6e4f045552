/*
 * Keeps waiting images in arrival order, with a set of their addresses beside the list to answer
 * membership without a scan. Every change updates list, set and running cost under the lock, then
 * publishes length and cost to atomics that readers load without it. Append wakes one waiter, Wake
 * all of them.
 */
#include "app/task/queue.h"

#include <algorithm>

#include "app/task/image_model.h"
#include "app/util/img/compress.h"

namespace task {
namespace {

uint64_t workOf(const TaskImage& image) {
  const uint64_t bytes = image.OriginalSize > 0 ? static_cast<uint64_t>(image.OriginalSize) : 0;
  return static_cast<uint64_t>(img::QueuedChainCost(image.Path, bytes) * 1e6);
}

}  // namespace

long ImageQueue::indexOf(const TaskImage* image) {
  mu_.AssertHeld();
  if (members_.count(image) == 0) return -1;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() == image) return static_cast<long>(i);
  }
  return -1;
}

void ImageQueue::Append(const std::shared_ptr<TaskImage>& image) {
  util::MutexLock lock(&mu_);
  // The membership set keeps Append constant-time: including a large folder
  // appends every image, and a scan of the queue each time is quadratic.
  if (!members_.insert(image.get()).second) return;
  list.push_back(image);
  length_.store(list.size());
  work_ += workOf(*image);
  workMicros_.store(work_);
  nonEmpty_.Signal();
}

void ImageQueue::Remove(const TaskImage* image) {
  util::MutexLock lock(&mu_);
  long at = indexOf(image);
  if (at < 0) return;
  list.erase(list.begin() + at);
  members_.erase(image);
  length_.store(list.size());
  // The cost is computed afresh here and may differ from what Append added, so the unsigned total
  // is clamped: 100 minus 120 gives 0 instead of wrapping.
  work_ -= std::min(work_, workOf(*image));
  workMicros_.store(work_);
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
  util::MutexLock lock(&mu_);
  if (list.empty()) return nullptr;
  // Holds a reference past pop_front, since the image is still read below.
  std::shared_ptr<TaskImage> front = std::move(list.front());
  list.pop_front();
  members_.erase(front.get());
  length_.store(list.size());
  work_ -= std::min(work_, workOf(*front));
  workMicros_.store(work_);
  return front;
}

size_t ImageQueue::Length() {
  util::MutexLock lock(&mu_);
  return list.size();
}

long ImageQueue::IndexOf(const TaskImage* image) {
  util::MutexLock lock(&mu_);
  return indexOf(image);
}

void ImageQueue::WaitForImage(std::chrono::milliseconds timeout) {
  util::MutexLock lock(&mu_);
  if (!list.empty()) return;
  // Waits once without rechecking, so the queue may still be empty on return and the caller must
  // handle a null Pop.
  nonEmpty_.WaitFor(timeout);
}

void ImageQueue::Wake() {
  util::MutexLock lock(&mu_);
  nonEmpty_.SignalAll();
}

}  // namespace task
