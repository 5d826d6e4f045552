// The waiting queue: task images waiting for compression, front first.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <unordered_set>

#include "app/util/mutex.h"

namespace task {

class TaskImage;

/// Holds each task image at most once (identity by object, not by path).
/// Its lock is innermost (see the lock order at mu_): nothing is called out
/// of the queue while it is held.
class ImageQueue {
 public:
  ImageQueue() = default;
  ImageQueue(const ImageQueue&) = delete;
  ImageQueue& operator=(const ImageQueue&) = delete;

  /// Adds `image` at the back unless it is queued already.
  void Append(const std::shared_ptr<TaskImage>& image);
  /// Takes `image` out if it is queued; the others keep their order.
  void Remove(const TaskImage* image);
  /// Takes the front image out; nullptr when the queue is empty.
  std::shared_ptr<TaskImage> Pop();
  /// Number of queued images.
  size_t Length();
  /// Zero-based position of `image`, or -1 when it is not queued.
  long IndexOf(const TaskImage* image);

  /// Blocks until an image is queued, Wake() is called or `timeout` passes.
  void WaitForImage(std::chrono::milliseconds timeout);
  /// Ends every current WaitForImage early.
  void Wake();

  void Lock() ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() RELEASE(mu_) { mu_.Unlock(); }

 private:
  long indexOf(const TaskImage* image) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Lock order of the task locks, outermost first:
  //   TaskManager::mu_ -> TaskImage::mu_ (one image at a time) -> file lock
  //   TaskManager::mu_ -> ImageQueue::mu_
  // The file lock (FileLock in backup_store.h: one per file key, shared by
  // every TaskImage of that file) may also be taken under TaskManager::mu_
  // alone; two at once only through FileLockPair, in key order.
  // The file lock and ImageQueue::mu_ are both innermost, and ImageQueue::mu_
  // is never held together with a TaskImage::mu_ or a file lock. Under an
  // innermost lock only leaf locks are taken, which take no other lock
  // themselves (a log line, a process spawn, the file registry's own, the
  // output index's).
  util::Mutex mu_;
  util::CondVar nonEmpty_{&mu_};  // signalled by Append and Wake
  std::deque<std::shared_ptr<TaskImage>> list GUARDED_BY(mu_);
  std::unordered_set<const TaskImage*> members_ GUARDED_BY(mu_);  // the images in `list`
};

}  // namespace task
