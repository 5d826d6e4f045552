// One image file under management: compressed (its tools run on a private
// copy, and the result replaces the file) with a backup copy made first,
// restored from that copy, and given a cached thumbnail.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <sys/stat.h>

#include "app/task/backup_store.h"
#include "app/task/codes.h"
#include "app/task/record.h"
#include "app/task/settings.h"
#include "app/util/error.h"
#include "app/util/mutex.h"

namespace task {

// Errors of TaskImage; kErrCompressLarger (codes.h) is one too.
inline constexpr std::string_view kErrAlreadyCompressed = "already compressed";
inline constexpr std::string_view kErrNotSupportedFormat = "not supported format: ";  // followed by the detected format
inline constexpr std::string_view kErrEmptyResult = "compressed file is empty";
inline constexpr std::string_view kErrNotCompressed = "not compressed";
inline constexpr std::string_view kErrNotRegularFile = "not a regular file";
inline constexpr std::string_view kErrHardLinked = "file has other hard links";
inline constexpr std::string_view kErrReplacedByTool = "the tools left a link or special file in place of the image";
inline constexpr std::string_view kErrFileChanged =
    "the file was changed while it was compressed: its new version is left as it is";
inline constexpr std::string_view kErrFolderNotWritable = "the image's folder cannot be written: ";  // + the cause
// Followed by the path the compressed file, and its slot, were moved to.
inline constexpr std::string_view kErrMovedAway = "the compressed file was moved, with its original, to ";
inline constexpr std::string_view kErrFileNotWritable = "the image cannot be written: ";  // + the cause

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

  /// What the backup store says of a file the service may have handled
  /// before, perhaps in an earlier run: gathered by Examine without any task
  /// lock (it may read records, hash the file and put an original back), and
  /// turned into an image by FromExamined, which is cheap and assigns the ID.
  struct Examined {
    std::string path;
    std::string identity;
    std::string key;   // FileKey of the file
    std::string stem;  // the slot's cache name, when not CacheName(identity): a moved file's
    std::string movedFrom;  // a moved file's: the path its slot had
    int64_t size = 0;  // the file's size now
    // kNone: a new original. kOutput: the compressed file the service left.
    // kUnfinished: an interrupted compression or restore whose original
    // could not be put back yet.
    Backup::Found found = Backup::Found::kNone;
    BackupRecord record;  // kOutput, kUnfinished
    // kOutput: why the original cannot be put back ("" when it can, as far
    // as its backup's size tells).
    std::string unavailable;
    // Asked for by the folder watcher only: the file is, byte for byte, the
    // original its record says was put back (restored by the user, or left
    // by a job that failed or was not smaller), which stays an original
    // until someone asks for it again.
    bool keptOriginal = false;
  };
  /// A compression or restore left half done is finished first by putting
  /// the original back. `recordNames`, when given, holds the names of every
  /// record in the backup directory (RecordNames), so files without one cost
  /// no lookup. `identity` is the canonical path of the file's folder plus
  /// its name, which names its backup, record and thumbnail; `key`
  /// (FileKey, computed when "") is what tells one file from another: the
  /// per-file lock goes by it. The backup and its record are looked for
  /// under dirs.CacheDir. A file without a record of its own that is, byte
  /// for byte, an output another slot recorded (found through the output
  /// index, hashed only when its size is an output's) is that output moved
  /// (the slot follows it: its record's path is rewritten), the same file
  /// under another spelling (a bind mount), or a copy (it gets a slot of its
  /// own, with a copy of the backup). Takes the file's lock, and with the
  /// other slot's file's lock in key order; no other.
  /// With `lookForKept` (the folder watcher's includes) a file whose
  /// record says restored is hashed, and keptOriginal tells whether it is
  /// still that original.
  static Examined Examine(std::string path, std::string identity, int64_t size, const Dirs& dirs,
                          const std::unordered_set<std::string>* recordNames = nullptr, std::string key = "",
                          bool lookForKept = false);
  /// The image of an examined file, with the next ID: a file that is, byte
  /// for byte, the compressed file the service left is returned compressed,
  /// with its backup as the original and the original's size as
  /// OriginalSize; an original that could not be put back yet is returned
  /// compressed too (NeedsRecovery), so that a restore tries again; anything
  /// else is a new original.
  static std::shared_ptr<TaskImage> FromExamined(Examined examined, std::shared_ptr<const Dirs> dirs);
  /// FromExamined(Examine(...)).
  static std::shared_ptr<TaskImage> OpenTaskImage(std::string path, std::string identity, int64_t size,
                                                  std::shared_ptr<const Dirs> dirs,
                                                  const std::unordered_set<std::string>* recordNames = nullptr);

  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const std::string ID;        // Decimal text of the process-wide counter; constant.
  const std::string Path;      // The image file's path; constant.
  const int64_t OriginalSize;  // File size when the image was created; constant.
  // The canonical path of the file's folder plus its name (Path itself unless
  // created through OpenTaskImage). Names the backup and its record (unless
  // Stem says otherwise) and the thumbnail; constant.
  const std::string Identity;
  // The file's key (FileKey: its folder's device and inode plus its name):
  // keys the per-file lock and the registry's "same file"; constant.
  const std::string Key;
  // The cache name of the file's slot when it is not CacheName(Identity)
  // (the slot a moved file brought along), else ""; constant.
  const std::string Stem;
  /// The cache name of the file's slot.
  std::string SlotName() const { return Stem.empty() ? CacheName(Identity) : Stem; }

  /// The original's size as listed: the size backed up by the last
  /// compression (or recorded by the one recognised), else OriginalSize.
  /// Read without the lock.
  int64_t ListedOriginalSize() const { return originalSize_.load(); }

  /// Size measured after the last tool chain run; 0 after a restore and before
  /// any compression. Read without the lock (one atomic store per change).
  int64_t CompressedSize() const { return compressedSize_.load(); }
  /// True while the file at Path is the compressed version and the original
  /// lies at the backup path. Read without the lock.
  bool IsCompressed() const { return isCompressed.load(); }
  /// True while the original is only in the backup because putting it back
  /// after an interrupted compression or restore failed: the image counts as
  /// compressed, and the next Compress or Restore tries again. Read without
  /// the lock.
  bool NeedsRecovery() const { return needsRecovery_.load(); }
  /// While compressed: why the original cannot be put back (its backup is
  /// missing, or not what its record says), "" when it can. Such an image
  /// stays compressed: it is never backed up again nor compressed again, and
  /// a restore fails with that reason. Takes only a leaf lock.
  std::string OriginalUnavailable() const LOCKS_EXCLUDED(reasonMu_);

  /// The backup path while compressed, else Path. Callers needing a
  /// consistent view with the file they open hold Lock().
  std::string OriginalImagePath() const NO_THREAD_SAFETY_ANALYSIS;
  /// Path while compressed, else "".
  std::string CompressedImagePath() const;

  /// Compresses the file: its tools run on a private copy (work_copy.h),
  /// and the result takes the file's place only if it is smaller and the
  /// file is still the one that was backed up. Returns
  /// kErrAlreadyCompressed, kErrNotSupportedFormat + format,
  /// kErrNotRegularFile (a symbolic link or special file), kErrHardLinked,
  /// kErrFolderNotWritable..., kErrFileNotWritable..., the
  /// backup's error (kErrBackupPinned..., kErrRecoveryPending...), a tool's
  /// or the file system's error, kErrReplacedByTool, kErrEmptyResult,
  /// kErrCompressLarger, or kErrFileChanged (the file changed since the
  /// checks: left as it is, with a WARNING). On every error but the last
  /// the file at the path is as it was: nothing is written there. An image
  /// that NeedsRecovery first has its original put back, or fails with that
  /// error. Takes the lock itself.
  /// The tools run as `settings` say (keepDates: the result keeps the
  /// backed-up file's modification time; stripLocation: the result has no
  /// location data, and when the tools' result is not smaller, the original
  /// without its location data is put in place instead, if it had any), and
  /// the record keeps them.
  [[nodiscard]] util::Error Compress(const Settings& settings = Settings{}) LOCKS_EXCLUDED(mu_);

  /// The settings the image was last queued with, which its next job runs
  /// with. Takes only a leaf lock.
  Settings QueuedSettings() const LOCKS_EXCLUDED(settingsMu_);
  void SetQueuedSettings(const Settings& s) LOCKS_EXCLUDED(settingsMu_);
  /// While compressed: the settings that made the file at the path (a record
  /// without them reads as the defaults). Takes only a leaf lock, so that a
  /// listing never waits for a job.
  Settings MadeWith() const LOCKS_EXCLUDED(settingsMu_);
  /// Copies the backup back over Path; a file there that the user changed
  /// since the compression is kept beside the backup first. Returns
  /// kErrNotCompressed, kErrNoBackup, kErrMovedAway... (the slot went with
  /// the compressed file to where it was moved) or the copy's error (the
  /// image then stays compressed). The original replaces this name only:
  /// when the compressed file had other names (hard links), they keep it,
  /// a WARNING says so, and so does *otherNamesCompressed (when not null).
  /// Takes the lock.
  [[nodiscard]] util::Error Restore(bool* otherNamesCompressed = nullptr) LOCKS_EXCLUDED(mu_);
  /// What the file at Path is to the backup store, for the folder watcher:
  /// the output the record describes (the service's own put-back), the
  /// original a restore or an unsuccessful job left (the record says
  /// restored, and the file is that original by SHA-256), or anything else
  /// (a new original, or the user's change of the compressed file). Reads
  /// the record under the image's lock and the file lock.
  enum class Standing : uint8_t { kOutput, kKeptOriginal, kOther };
  Standing FileStanding() LOCKS_EXCLUDED(mu_);

  /// The cached thumbnail's path, made on the first call from the original
  /// rendering. Nothing is cached on failure. Takes the lock itself.
  [[nodiscard]] util::Error ThumbnailImagePath(std::string* path) LOCKS_EXCLUDED(mu_);

  void Lock() ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() RELEASE(mu_) { mu_.Unlock(); }

  /// Replaces the copy that puts an original back from its backup (tests
  /// only), so a failing restore or recovery can be produced on demand.
  /// nullptr restores it.
  using CopyFunc = Backup::CopyFunc;
  static void SetRollbackCopyForTesting(CopyFunc copy) { Backup::SetPutBackForTesting(std::move(copy)); }

 private:
  TaskImage(std::string id, std::string path, std::string identity, std::string key, std::string stem, int64_t size,
            std::shared_ptr<const Dirs> dirs);
  static std::shared_ptr<TaskImage> newImage(std::string path, std::string identity, std::string key,
                                             std::string stem, int64_t size, std::shared_ptr<const Dirs> dirs);
  // Takes over, as this image's compressed state, the file at Path that the
  // record describes: the service's output, or (NeedsRecovery) whatever an
  // interrupted compression left, `size` bytes.
  // `unavailable` says why its original cannot be put back ("" when it can).
  void adopt(const BackupRecord& record, int64_t size, std::string unavailable = "")
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void setUnavailable(std::string reason) LOCKS_EXCLUDED(reasonMu_);
  // adopt() with whatever lies at the path now (an interrupted compression's
  // or the result a failed recovery left) as the compressed size.
  void adoptFileAsIs(const BackupRecord& record) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The original is at the path: not compressed, nothing to recover.
  void markOriginal() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Puts the original back after an interrupted compression or restore;
  // on failure the image stays (or becomes) compressed with NeedsRecovery.
  util::Error recover(BackupRecord record) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Records a compression given up before the path was touched; returns `cause`.
  util::Error abandon(util::Error cause) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs the tools of `format` on the private copy `copy`.
  util::Error runChain(const std::string& format, const std::string& copy, const Settings& settings)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void setMadeWith(const Settings& s) LOCKS_EXCLUDED(settingsMu_);
  // Puts the result `copy` (of `size` bytes, recorded with its hash) in
  // place of the file `held` (status `backed`) in the open folder `dirFd`.
  // With `keepDates` the result gets the backed-up file's modification time.
  util::Error putInPlace(int dirFd, int held, const struct stat& backed, const std::string& copy, int64_t size,
                         bool keepDates = false) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // This file's slot in the backup store. Made when needed, not kept: an
  // include of many thousand files makes an image of each, and most are
  // never looked at again.
  Backup slot() const { return Backup(dirs_->CacheDir, Identity, Path, Stem); }

  // Held for whole compressions, restores, thumbnail builds and transfers of
  // the image's files, which take the file lock of the image's file under
  // it. Never waited for under the manager lock (see TaskManager::mu_ for the
  // whole order). Lock order of the task locks, outermost first:
  //   TaskManager::mu_ -> TaskImage::mu_ (one image at a time) -> file lock
  //   TaskManager::mu_ -> ImageQueue::mu_
  // The file lock (FileLock in backup_store.h: one per file key, shared by
  // every TaskImage of that file) may also be taken alone; two file locks
  // are held at once only through FileLockPair (key order), when an include
  // recognises a moved or copied output.
  // The file lock and ImageQueue::mu_ are both innermost, and ImageQueue::mu_
  // is never held together with a TaskImage::mu_ or a file lock. Under an
  // innermost lock only leaf locks are taken, which take no other lock
  // themselves (a log line, a process spawn, the file registry's own, the
  // output index's).
  util::Mutex mu_;
  const std::shared_ptr<const Dirs> dirs_;  // never null; constant
  std::atomic<int64_t> compressedSize_{0};  // written only under mu_
  std::atomic<int64_t> originalSize_;       // written only under mu_ (after construction)
  std::atomic<bool> isCompressed{false};     // written only under mu_
  std::atomic<bool> needsRecovery_{false};   // written only under mu_; implies isCompressed
  std::string thumbnailPath GUARDED_BY(mu_); // set once, never cleared
  BackupRecord record_ GUARDED_BY(mu_);      // what the record beside the backup says, while compressed
  // A leaf lock, so that listings read the reason without waiting for a job.
  mutable util::Mutex reasonMu_;
  std::string unavailable_ GUARDED_BY(reasonMu_);  // written only under mu_ as well
  // A leaf lock: the settings of the next job (written under the manager
  // lock when queued) and those that made the compressed file (written
  // under mu_ as well).
  mutable util::Mutex settingsMu_;
  Settings queued_ GUARDED_BY(settingsMu_);
  Settings madeWith_ GUARDED_BY(settingsMu_);

 public:
  /// Where the image stands with the task manager, so that a client that
  /// missed the events can still tell a waiting image from a failed one.
  /// Kept by the manager, read by listings without any lock: each change is
  /// one atomic store, so a reader sees the state before or after it.
  enum class JobState : uint8_t {
    kIdle,         // never queued, taken out of the queue, or its job cut off by a stop
    kRestored,     // its original was put back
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
  /// To `to` (kIdle or kRestored), unless a job is running, whose outcome
  /// will be recorded.
  void ClearJobState(JobState to = JobState::kIdle) {
    JobState s = jobState_.load();
    while (s != JobState::kCompressing && !jobState_.compare_exchange_weak(s, to)) {
    }
  }
  /// Why the last job failed: Compress's error and, when a tool failed, that
  /// tool's message (img::TakeToolMessage). Written by the job before its
  /// outcome is recorded; a leaf lock, so a listing never waits for a job.
  struct Failure {
    std::string error;
    std::string toolMessage;
  };
  void SetFailure(Failure failure) LOCKS_EXCLUDED(reasonMu_) {
    util::MutexLock lock(&reasonMu_);
    failure_ = std::move(failure);
  }
  Failure LastFailure() const LOCKS_EXCLUDED(reasonMu_) {
    util::MutexLock lock(&reasonMu_);
    return failure_;
  }

 private:
  std::atomic<JobState> jobState_{JobState::kIdle};
  Failure failure_ GUARDED_BY(reasonMu_);
};

}  // namespace task
