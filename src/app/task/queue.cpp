/*
 * Keeps the waiting images in a deque for their order and their addresses in a set for quick
 * membership tests, and changes both together under one mutex. Append wakes one waiter for each
 * image it adds, and Pop takes from the front without blocking. WaitForImage only sleeps and hands
 * nothing over, so a consumer calls Pop after it.
 */
#include "app/task/queue.h"

namespace task {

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
  nonEmpty_.Signal();
}

void ImageQueue::Remove(const TaskImage* image) {
  util::MutexLock lock(&mu_);
  long at = indexOf(image);
  if (at < 0) return;
  list.erase(list.begin() + at);
  members_.erase(image);
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
  util::MutexLock lock(&mu_);
  if (list.empty()) return nullptr;
  std::shared_ptr<TaskImage> front = std::move(list.front());
  list.pop_front();
  members_.erase(front.get());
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
  // A single wait, with no loop: it can return with the queue still empty.
  nonEmpty_.WaitFor(timeout);
}

void ImageQueue::Wake() {
  util::MutexLock lock(&mu_);
  nonEmpty_.SignalAll();
}

}  // namespace task
