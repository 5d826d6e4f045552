// The registry of task images and the dispatcher of their compressions.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/cfg/cfg.h"
#include "app/task/codes.h"
#include "app/task/image_model.h"
#include "app/task/originals.h"
#include "app/task/queue.h"
#include "app/util/error.h"
#include "app/util/mutex.h"

namespace task {

/// A counting semaphore with a fixed capacity: Put waits while it is full,
/// Take waits while it is empty.
class TokenQueue {
 public:
  explicit TokenQueue(unsigned capacity) : capacity_(capacity) {}
  void Put();
  void Take();

 private:
  const unsigned capacity_;
  util::Mutex mu_;
  util::CondVar changed_{&mu_};
  unsigned tokens_ GUARDED_BY(mu_) = 0;
};

class TaskManager {
 public:
  using ImagePtr = std::shared_ptr<TaskImage>;
  using ImageHook = std::function<void(TaskImage& image)>;
  using FailureHook = std::function<void(TaskImage& image, const util::Error& code)>;

  /// `parallelism` is N: at most N + 1 compression jobs run at once.
  /// `config` gives the cache and tools directories of the images each
  /// Include makes, read at that Include (the service's record is complete
  /// before its first request); it must outlive the manager.
  TaskManager(unsigned parallelism, const cfg::cfg& config);
  /// Stops the dispatcher and waits for running jobs (tests; the service's
  /// manager lives until the process ends).
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  /// Walks `paths`, registers and queues every PNG/JPEG file not registered
  /// yet, in ascending path order with consecutive IDs; returns those images.
  /// Paths are cleaned as text; relative paths, paths holding a NUL byte,
  /// special files, folders and entries the walk cannot read, and other
  /// spellings of a registered file (the same key) are skipped with a
  /// warning each, and counted in *skipped (when not null). A file a
  /// previous run left compressed (or a move or copy of one) is registered
  /// compressed, not queued, and announced through the start and success
  /// hooks after the lock is released.
  /// Each image queued keeps `settings`, which its job runs with.
  /// With `watched` (the folder watcher's includes), a file the store
  /// keeps as an original (TaskImage::Standing::kKeptOriginal) is left
  /// alone, unregistered, and watched->queued gets the paths queued.
  struct WatchedInclude {
    std::vector<std::string> queued;
  };
  std::vector<ImagePtr> Include(const std::vector<std::string>& paths, size_t* skipped = nullptr,
                                const Settings& settings = Settings{}, WatchedInclude* watched = nullptr)
      LOCKS_EXCLUDED(mu_);
  /// What became of a file the folder watcher handed in.
  enum class Watched : uint8_t {
    kQueued,  // its compression is queued
    kLeft,    // nothing to do: the service's own output, an original the store keeps, or skipped
    kBusy,    // its image is queued or compressing already: to be looked at again once that ends
  };
  /// The folder watcher's batch of files that settled (absolute, clean
  /// paths), each queued with `settings` unless the service must leave it
  /// alone: a file not registered is included (Include with `watched`); a
  /// registered one whose file is still the output the record describes, or
  /// the original a restore or an unsuccessful job left, is left; another
  /// registered image not compressed is queued again (its content changed);
  /// a compressed one whose file the user changed is forgotten and included
  /// again, so that the store keeps that save as it keeps any (the earlier
  /// original a generation, the save the new backup). One outcome per path.
  std::vector<Watched> IncludeWatched(const std::vector<std::string>& paths, const Settings& settings)
      LOCKS_EXCLUDED(mu_);
  /// Forgets the images named by `keys` (their files stay as they are).
  void Remove(const std::vector<std::string>& keys) LOCKS_EXCLUDED(mu_);
  /// Restores the images named by `keys` and cancels their waiting
  /// compressions; waits for a running compression of each, and for nothing
  /// else. Returns the paths restored whose file had other names (hard
  /// links), which keep the compressed version.
  std::vector<std::string> Restore(const std::vector<std::string>& keys) LOCKS_EXCLUDED(mu_);
  /// One slot's outcome in RestoreKept.
  struct KeptRestore {
    bool restored = false;  // this call put the original back
    util::Error err;        // why it did not
  };
  /// Puts back the originals of `slots` (KeptOriginals), one after the
  /// other, each under its file's lock, and, where an image of that file is
  /// registered, under that image's lock too, updating it as Restore does.
  /// The manager lock is held only to find each image, never across a copy.
  /// One outcome per slot, in order.
  std::vector<KeptRestore> RestoreKept(const std::vector<KeptOriginal>& slots) LOCKS_EXCLUDED(mu_);
  /// The cache directory whose backup store the images use.
  const std::string& CacheDir() const { return config_.CacheDir; }
  /// Queues the images named by `keys` for compression, each with
  /// `settings`, which its job runs with (an image compressed already is
  /// left as it is: its job fails as such).
  void Compress(const std::vector<std::string>& keys, const Settings& settings = Settings{}) LOCKS_EXCLUDED(mu_);
  /// All registered images in ascending path order.
  std::vector<ImagePtr> Images() LOCKS_EXCLUDED(mu_);
  /// The image whose ID is `key`, else whose Path is `key`, else nullptr.
  ImagePtr GetImage(const std::string& key) LOCKS_EXCLUDED(mu_);

  /// The dispatcher loop: pops queued images and starts a job for each, with
  /// at most N + 1 running. Returns only after Stop().
  void ForeverDoCompress();
  /// Ends ForeverDoCompress and waits until every started job has ended.
  void Stop();

  /// Number of queued images (tests and diagnostics).
  size_t WaitingCount() { return waitingQueue.Length(); }

  void Lock() ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() RELEASE(mu_) { mu_.Unlock(); }

  // Notification hooks, called on the job's thread with no task lock held.
  // Assigned once before the service accepts requests; do nothing by default.
  ImageHook OnCompressStart = [](TaskImage&) {};
  ImageHook OnCompressSuccess = [](TaskImage&) {};
  // OnCompressFailed gets one of the failure codes of codes.h.
  FailureHook OnCompressFailed = [](TaskImage&, const util::Error&) {};

 private:
  bool has(const std::string& path) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // `register_` stands for the name `register`, a C++ keyword.
  void register_(const ImagePtr& image, const Settings& settings) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void unregister(const ImagePtr& image) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // True iff `image` is the registered image of its ID (not one removed).
  bool isRegistered(const ImagePtr& image) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The images `keys` name (an ID, else a path however spelled), in key
  // order, unknown keys left out. Takes the lock briefly, and asks the file
  // system for a spelling's identity outside it.
  std::vector<ImagePtr> resolve(const std::vector<std::string>& keys) LOCKS_EXCLUDED(mu_);
  void doCompress(const ImagePtr& image);

  // Guards the registries and, with the queue's own lock, what is queued;
  // nothing else. It is never held while waiting for an image's lock or a
  // file lock, walking folders, reading records, hashing or copying files,
  // or writing a reply: one image's work never holds up requests about the
  // others. Lock order of the task locks, outermost first:
  //   TaskManager::mu_ -> TaskImage::mu_ (one image at a time) -> file lock
  //   TaskManager::mu_ -> ImageQueue::mu_
  // An image's lock is taken under this one only for an image made in that
  // same critical section, which nobody else can hold yet. The file lock
  // (FileLock in backup_store.h: one per file key, shared by every
  // TaskImage of that file) and an image's lock are otherwise taken without
  // this one. Two file locks are held at once only through FileLockPair,
  // in key order (an include recognising a moved or copied output).
  // The file lock and ImageQueue::mu_ are both innermost, and ImageQueue::mu_
  // is never held together with a TaskImage::mu_ or a file lock. Under an
  // innermost lock only leaf locks are taken, which take no other lock
  // themselves (a log line, a process spawn, the file registry's own, the
  // output index's). The folder watcher's lock (Watcher::mu_) is apart from
  // all of these: never held while calling the manager, and taken by the
  // hooks, which run with no task lock held; under it only the settings
  // store's leaf lock is taken.
  util::Mutex mu_;
  const cfg::cfg& config_;  // read only
  ImageQueue waitingQueue;
  std::unordered_map<std::string, ImagePtr> id2image GUARDED_BY(mu_);
  std::unordered_map<std::string, ImagePtr> path2image GUARDED_BY(mu_);
  // One image per file: the image of each registered file's key (FileKey:
  // its folder's device and inode plus its name), however its path is spelled.
  std::unordered_map<std::string, ImagePtr> key2image GUARDED_BY(mu_);
  TokenQueue parallelChan;

  std::atomic<bool> stopping_{false};
  util::Mutex jobsMu_;  // independent of the task locks; guards the job count only
  util::CondVar jobsDone_{&jobsMu_};
  unsigned runningJobs_ GUARDED_BY(jobsMu_) = 0;
};

/// The service's one task manager; null until InitManager.
extern TaskManager* Manager;

/// Creates Manager (N = util::Processors(), the processors it may use) with the directories of
/// `config` and starts its dispatcher on a thread of its own.
void InitManager(const cfg::cfg& config);

}  // namespace task
