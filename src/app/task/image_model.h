// One image file under management: compressed in place with a backup copy
// made first, restored from that copy, and given a cached thumbnail.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <sys/stat.h>

#include "app/task/codes.h"
#include "app/task/record.h"
#include "app/util/error.h"
#include "app/util/mutex.h"

namespace task {

// Errors of TaskImage; kErrCompressLarger (codes.h) is one too.
inline constexpr std::string_view kErrAlreadyCompressed = "already compressed";
inline constexpr std::string_view kErrNotSupportedFormat = "not supported format: ";  // followed by the detected format
inline constexpr std::string_view kErrEmptyResult = "compressed file is empty";
inline constexpr std::string_view kErrNotCompressed = "not compressed";
inline constexpr std::string_view kErrNoBackup = "no backup";
inline constexpr std::string_view kErrNotRegularFile = "not a regular file";
inline constexpr std::string_view kErrHardLinked = "file has other hard links";
// Followed by the backup's path.
inline constexpr std::string_view kErrBackupPinned = "backup holds an original that was never restored: ";
inline constexpr std::string_view kErrReplacedByTool = "the tools left a link or special file in place of the image";

/// The directories an image works with. Shared by the images one include
/// makes; constant.
struct Dirs {
  std::string CacheDir;  // backups go to CacheDir/backup, thumbnails to CacheDir/thumbnail
  std::string BinDir;    // the tools directory the compressions run their tools from
};

class TaskImage {
 public:
  /// Returns a new, not compressed image with the next ID ("1", "2", ...),
  /// working with the directories `dirs` (not null).
  static std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size, std::shared_ptr<const Dirs> dirs);

  /// The image of a file the service may have handled before, perhaps in an
  /// earlier run (`size` is the file's size now). A compression or restore
  /// left half done is finished first by putting the original back. A file
  /// that is, byte for byte, the compressed file the service left is
  /// returned compressed, with its backup as the original and the
  /// original's size as OriginalSize. Anything else is a new original.
  /// `recordNames`, when given, holds the names of every record in the
  /// backup directory (RecordNames), so files without one cost no lookup.
  /// `identity` names the file however `path` spells it (the canonical path
  /// of its folder plus its name): backups, records and the per-file lock go
  /// by it, so two spellings of one file share them. The backup and its
  /// record are looked for under dirs->CacheDir.
  static std::shared_ptr<TaskImage> OpenTaskImage(std::string path, std::string identity, int64_t size,
                                                  std::shared_ptr<const Dirs> dirs,
                                                  const std::unordered_set<std::string>* recordNames = nullptr);

  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const std::string ID;        // Decimal text of the process-wide counter; constant.
  const std::string Path;      // The image file's path; constant.
  const int64_t OriginalSize;  // File size when the image was created; constant.
  // The file's identity: the canonical path of its folder plus its name (Path
  // itself unless created through OpenTaskImage). Names the backup and its
  // record, and keys the per-file lock; constant.
  const std::string Identity;

  /// Size measured after the last tool chain run; 0 after a restore and before
  /// any compression. Read without the lock (one atomic store per change).
  int64_t CompressedSize() const { return compressedSize_.load(); }
  /// True while the file at Path is the compressed version and the original
  /// lies at the backup path. Read without the lock.
  bool IsCompressed() const { return isCompressed.load(); }

  /// The backup path while compressed, else Path. Callers needing a
  /// consistent view with the file they open hold Lock().
  std::string OriginalImagePath() const NO_THREAD_SAFETY_ANALYSIS;
  /// Path while compressed, else "".
  std::string CompressedImagePath() const;

  /// Compresses the file in place. Returns kErrAlreadyCompressed,
  /// kErrNotSupportedFormat + format, kErrNotRegularFile (a symbolic link or
  /// special file), kErrHardLinked, the error of opening the file for writing,
  /// the backup's error (kErrBackupPinned...), a tool's or the file system's
  /// error (rolled back), kErrEmptyResult or kErrCompressLarger (rolled back).
  /// Takes the lock itself.
  [[nodiscard]] util::Error Compress() LOCKS_EXCLUDED(mu_);
  /// Copies the backup back over Path. Returns kErrNotCompressed, kErrNoBackup
  /// or the copy's error (the image then stays compressed). Takes the lock.
  [[nodiscard]] util::Error Restore() LOCKS_EXCLUDED(mu_);
  /// The cached thumbnail's path, made on the first call from the original
  /// rendering. Nothing is cached on failure. Takes the lock itself.
  [[nodiscard]] util::Error ThumbnailImagePath(std::string* path) LOCKS_EXCLUDED(mu_);

  void Lock() ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() RELEASE(mu_) { mu_.Unlock(); }

  /// Replaces the copy that rolls a file back from its backup (tests only),
  /// so a failing roll back can be produced on demand. nullptr restores it.
  using CopyFunc = std::function<util::Error(const std::string& src, const std::string& dst)>;
  static void SetRollbackCopyForTesting(CopyFunc copy);

 private:
  TaskImage(std::string id, std::string path, std::string identity, int64_t size, std::shared_ptr<const Dirs> dirs);
  static std::shared_ptr<TaskImage> newImage(std::string path, std::string identity, int64_t size,
                                             std::shared_ptr<const Dirs> dirs);
  // Takes over, as this image's compressed state, a file the service left
  // compressed with the backup `backup` described by `record`.
  void adopt(const std::string& backup, const BackupRecord& record, int64_t size) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Copies the original (whose status is `original`) durably to the backup
  // file, keeping an earlier backup of other content as a generation, then
  // records the compression as begun.
  util::Error backup(const struct stat& original) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Puts the backup back over Path (its mode and time too), recorded as
  // restoring, then restored.
  util::Error unbackup() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Rolls the file back after `cause`; returns `cause`.
  util::Error rollBack(util::Error cause) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  util::Error runChain(const std::string& format) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Held for whole compressions, restores and thumbnail builds, which take
  // the file lock of the image's file under it.
  // Lock order of the task locks, outermost first:
  //   TaskManager::mu_ -> TaskImage::mu_ (one image at a time) -> file lock
  //   TaskManager::mu_ -> ImageQueue::mu_
  // The file lock (FileLock in image_model.cpp: one per file identity,
  // shared by every TaskImage of that file) may also be taken under
  // TaskManager::mu_ alone.
  // The file lock and ImageQueue::mu_ are both innermost, and ImageQueue::mu_
  // is never held together with a TaskImage::mu_ or a file lock. Under an
  // innermost lock only leaf locks are taken, which take no other lock
  // themselves (a log line, a process spawn, the file registry's own).
  util::Mutex mu_;
  const std::shared_ptr<const Dirs> dirs_;  // never null; constant
  std::atomic<int64_t> compressedSize_{0};  // written only under mu_
  std::atomic<bool> isCompressed{false};     // written only under mu_; implies backupPath != ""
  std::string backupPath GUARDED_BY(mu_);    // set only by a successful backup
  std::string thumbnailPath GUARDED_BY(mu_); // set once, never cleared
  BackupRecord record_ GUARDED_BY(mu_);      // what the record beside backupPath says

 public:
  /// Where the image stands with the task manager, so that a client that
  /// missed the events can still tell a waiting image from a failed one.
  /// Kept by the manager, read by listings without any lock: each change is
  /// one atomic store, so a reader sees the state before or after it.
  enum class JobState : uint8_t {
    kIdle,         // never queued, or restored, or taken out of the queue
    kWaiting,      // in the waiting queue
    kCompressing,  // its job has started (the start hook has run or is about to)
    kSucceeded,    // the last job compressed it
    kFailed,       // the last job failed with kErrCompressFailed
    kFileFailed,   // the last job failed with kErrCompressFileFailed
    kLarger,       // the last job's result was not smaller (kErrCompressLarger)
  };
  JobState GetJobState() const { return jobState_.load(); }
  void SetJobState(JobState s) { jobState_.store(s); }
  /// Records a job's outcome, unless something happened to the image since
  /// the job started (queued again, restored): that newer state stays.
  void FinishJob(JobState outcome) {
    JobState expected = JobState::kCompressing;
    jobState_.compare_exchange_strong(expected, outcome);
  }
  /// Back to kIdle, unless a job is running, whose outcome will be recorded.
  void ClearJobState() {
    JobState s = jobState_.load();
    while (s != JobState::kCompressing && !jobState_.compare_exchange_weak(s, JobState::kIdle)) {
    }
  }

 private:
  std::atomic<JobState> jobState_{JobState::kIdle};
};

/// The cache file name of `path`: its URL-safe, padded Base64 text.
std::string CacheName(const std::string& path);

/// Finishes, before the service serves, every compression or restore that
/// a previous run left half done with its backup under `cacheDir`, by putting
/// each original back from its backup. One WARNING per file; silent when
/// there is nothing to do.
void RecoverInterrupted(const std::string& cacheDir);

/// The names of the records in the backup directory under `cacheDir` (empty
/// when it cannot be listed); cheaper than a lookup per file when including
/// many files.
std::unordered_set<std::string> RecordNames(const std::string& cacheDir);

}  // namespace task
