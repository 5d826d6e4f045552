// Watched folders: new and changed images in folders the user chose are
// compressed by themselves, once they have settled. One thread holds the
// inotify descriptor and every settle timer; what settles goes to the task
// manager in one call per batch, through the ordinary include.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/task/settings.h"
#include "app/util/error.h"
#include "app/util/mutex.h"

namespace task {

class TaskManager;
class TaskImage;

/// One watched folder as GET /watch shows it.
struct WatchedFolder {
  std::string path;
  bool watching = false;
  std::string mode;    // "events", "scan", or "" (not watched)
  std::string reason;  // why not watched, or why scanned; "" for none
  int64_t lastWatchedNs = 0;  // ns since the epoch; 0: never
  int64_t compressed = 0;
};

class Watcher {
 public:
  struct Options {
    // How often a folder past the kernel's watch limit is scanned, and a
    // folder that is missing or unreadable looked for again; also how often
    // lastWatched and the counts are saved.
    std::chrono::milliseconds interval{std::chrono::seconds(60)};
    // Pretend the kernel refuses watches beyond this many (ENOSPC); -1 for
    // the kernel's own limit. Tests only.
    int64_t limitForTests = -1;
    // Pretend the kernel's event queue overflows once a read of it has
    // brought this many events (the rest dropped); -1 never. Tests only.
    int64_t overflowForTests = -1;
  };
  /// `cacheDir` and `settingsDir` may not be watched, nor lie inside a
  /// watched folder; `manager` and `store` must outlive the watcher.
  Watcher(TaskManager& manager, SettingsStore& store, std::string cacheDir, std::string settingsDir, Options options);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  /// Takes the saved list and starts the thread, whose first act is to walk
  /// each listed folder once for files changed since it was last watched.
  /// Fails only when no inotify descriptor can be had.
  [[nodiscard]] util::Error Start() LOCKS_EXCLUDED(mu_);
  /// Ends the thread (waiting a second at most) and saves lastWatched and
  /// the counts.
  void Stop() LOCKS_EXCLUDED(mu_);

  /// The list, sorted by path.
  std::vector<WatchedFolder> List() const LOCKS_EXCLUDED(mu_);
  /// Adds folders (cleaned as text; those listed already are left as they
  /// are). Every path is checked first: relative, not a folder (a link to
  /// one included), reached through a link, unreadable, inside the cache or
  /// settings folder or holding either gives an error
  /// naming it, and nothing changes. Returns once the thread watches them
  /// (or has said why it cannot). A failed save is returned as well: the
  /// change then holds until the service stops.
  [[nodiscard]] util::Error Add(const std::vector<std::string>& paths, bool* notSaved) LOCKS_EXCLUDED(mu_);
  /// Removes folders; one not listed gives "not a watched folder: PATH" and
  /// nothing changes.
  [[nodiscard]] util::Error Remove(const std::vector<std::string>& paths, bool* notSaved) LOCKS_EXCLUDED(mu_);

  /// Wakes the thread after watchSettleSeconds changed, so that the files
  /// waiting to settle are timed by the new setting at once.
  void SettleChanged() const;

  /// The task manager's hooks: a job of an image ended (with no task lock
  /// held).
  void JobEnded(const TaskImage& image, bool succeeded) LOCKS_EXCLUDED(mu_);

 private:
  struct Folder {
    WatchEntry saved;  // path, lastWatched and the count as they are saved
    std::string mode;
    std::string reason;
    // Files of this folder seen changing and not yet done with (settling,
    // or handed in and their job not ended): the time from which each was
    // seen (its status change time at the latest). lastWatched never passes
    // the earliest, so a restart walks again what was not finished.
    struct OpenFile {
      int64_t sinceNs;
      bool handed;  // handed to the manager: done with when its job ends
    };
    std::unordered_map<std::string, OpenFile> open;
    // Files handed in whose job, when it compresses them, counts.
    std::unordered_set<std::string> counting;
    // Scanned (past the watch limit): when the last scan started, which
    // lastWatched never passes either.
    int64_t scannedNs = 0;
  };
  class Loop;  // the thread's own state: descriptors, watches, timers

  util::Error check(const std::string& path) const;
  Folder* folderOf(const std::string& path) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::vector<WatchEntry> entries() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Brings lastWatched of every folder watched up to `nowNs` (a time up to
  // which every event has been read), or to the earliest file not done with.
  void catchUp(int64_t nowNs) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits until the thread has taken in the list as of generation `gen`.
  void waitApplied(uint64_t gen) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void wake() const;

  TaskManager& manager_;
  SettingsStore& store_;
  const std::string cacheDir_, settingsDir_;
  const Options options_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  int wakeFd_ = -1;

  // Independent of the task locks (never held while calling the task
  // manager, and taken by its hooks with no task lock held); the settings
  // store's lock, a leaf lock, is taken under it when the list is saved.
  mutable util::Mutex mu_;
  util::CondVar changed_{&mu_};
  std::map<std::string, Folder> folders_ GUARDED_BY(mu_);
  uint64_t wanted_ GUARDED_BY(mu_) = 0;   // generation of the list
  uint64_t applied_ GUARDED_BY(mu_) = 0;  // the generation the thread has taken in
  bool stopping_ GUARDED_BY(mu_) = false;
  bool exited_ GUARDED_BY(mu_) = false;

  friend class Loop;
};

/// The service's one watcher; null until started.
extern Watcher* FolderWatcher;

}  // namespace task
