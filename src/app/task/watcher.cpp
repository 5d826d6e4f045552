#include "app/task/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "app/task/log.h"
#include "app/task/task_manager.h"
#include "app/util/file.h"
#include "app/util/path.h"

namespace task {

Watcher* FolderWatcher = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kNsPerS = 1000000000;
constexpr uint32_t kDirMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr std::string_view kModeEvents = "events", kModeScan = "scan";

// The clock the file system stamps status changes with: a file changed
// after a reading of it has a status change time at or after that reading.
int64_t wallNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

int64_t nsOf(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec; }

// What a settle compares: a file that keeps these for the settle time, and
// that nobody holds open for writing then, is done being written.
struct Sig {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint64_t ino = 0;
  bool operator==(const Sig&) const = default;
};

Sig sigOf(const struct stat& st) {
  return {st.st_size, nsOf(st.st_mtim), nsOf(st.st_ctim), static_cast<uint64_t>(st.st_ino)};
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A PNG or JPEG name that is no other program's temporary file, nor the
// put-back's own (".tmp-" and hex: dot-named).
bool watchedName(std::string_view name) {
  if (name.empty() || name[0] == '.' || name.back() == '~') return false;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view tail : {".part", ".crdownload", ".tmp"}) {
    if (endsWith(lower, tail)) return false;
  }
  return endsWith(lower, ".png") || endsWith(lower, ".jpg") || endsWith(lower, ".jpeg");
}

// The path `path` resolves to, every link on the way followed; "" when it
// cannot be resolved (errno set).
std::string realOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  std::free(real);
  return out;
}

// The canonical path of `path`, or of its nearest existing folder above with
// the rest appended (a settings folder not made yet).
std::string canonical(const std::string& path) {
  std::string rest;
  std::string at = path;
  for (;;) {
    if (std::string out = realOf(at); !out.empty()) return rest.empty() ? out : util::JoinPath({out, rest});
    if (at == "/" || at.empty()) return path;
    rest = rest.empty() ? util::BaseName(at) : util::JoinPath({util::BaseName(at), rest});
    at = util::DirName(at);
  }
}

// The kernel's limit, for the warning.
std::string kernelWatchLimit() {
  std::vector<uint8_t> data;
  if (util::ReadFile("/proc/sys/fs/inotify/max_user_watches", &data)) return "?";
  std::string text(data.begin(), data.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Why a folder cannot be watched now, or "". *st (when not null) gets the
// folder's status.
std::string unwatchable(const std::string& path, struct stat* st = nullptr) {
  struct stat own {};
  if (st == nullptr) st = &own;
  if (::lstat(path.c_str(), st) != 0) {
    return errno == ENOENT ? "the folder is missing" : util::SysError("stat", path, errno).Message();
  }
  if (!S_ISDIR(st->st_mode)) return "not a folder";  // a link to one included: it is not followed
  if (::access(path.c_str(), R_OK | X_OK) != 0) return "the folder cannot be read";
  // A link on the way could be changed (by whoever owns the folder it is
  // in) to lead somewhere else, with no event for it: a path through one is
  // never watched.
  if (realOf(path) != path) return "the folder's path goes through a link";
  return "";
}

// What the watcher learns by opening a file it is about to hand in.
enum class Probe {
  kReady,    // the file it settled as, closed by every writer (or on a file system that cannot tell)
  kChanged,  // another file now, or changed: it settles again
  kGone,     // no longer there, or no longer a regular file
  kWriting,  // someone holds it open for writing
};

// Opens `path` (never through a final link) and checks that it is still the
// file `sig` describes and that nobody holds it open for writing: a read
// lease cannot be had on a file open for writing anywhere. The lease is let
// go at once; its break signal, should a writer open the file in between,
// is one whose default is to be ignored (SIGIO's would end the process).
// *noLeases is set when the file system has no leases, which leaves the
// settle time as the only test.
Probe probe(const std::string& path, const Sig& sig, bool* noLeases) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EWOULDBLOCK) return Probe::kWriting;  // a writer's lease: it is being written
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return Probe::kGone;
    return Probe::kReady;  // unreadable, say: the include tells why
  }
  Probe out = Probe::kReady;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out = Probe::kGone;
  } else if (!(sigOf(st) == sig)) {
    out = Probe::kChanged;
  } else if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    if (errno == EAGAIN) out = Probe::kWriting;
    else *noLeases = true;
  } else {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  ::close(fd);
  return out;
}

}  // namespace

// Everything the watcher's thread owns; no other thread touches it.
class Watcher::Loop {
 public:
  Loop(Watcher& w, int fd) : w_(w), fd_(fd) {}
  ~Loop() { ::close(fd_); }
  void Run();

 private:
  enum class Mode { kNone, kEvents, kScan };
  struct Pending {
    Sig sig;
    // Since when the file has been as `sig` says. It is due once it has kept
    // so for the settle time set when it is looked at (a setting lowered
    // applies to the files waiting already), and never before `notBefore`.
    Clock::time_point since;
    Clock::time_point notBefore;
    Clock::time_point due(Clock::duration settle) const { return std::max(since + settle, notBefore); }
  };
  struct Root {
    Mode mode = Mode::kNone;
    std::unordered_map<std::string, Sig> snapshot;  // kScan: the files as the last scan saw them
    // The folder itself when it was set up: a path that leads to another
    // folder since (moved, or replaced) is never followed.
    dev_t dev = 0;
    ino_t ino = 0;
  };
  enum class Place { kSound, kGone, kReplaced };

  bool sync(bool startup);
  void setUp(const std::string& root, int64_t sinceNs);
  void tearDown(const std::string& root);
  // Walks `dir` (of `root`), adding watches when `watch`; each image file
  // whose status changed after `sinceNs` is considered; every image file's
  // status goes to *seen when not null. Sets *limitHit when the watch limit
  // refused a watch. Walks nothing when `dir` is not where it was (place()),
  // and a root replaced is dropped at the next dropReplaced().
  void walk(const std::string& root, const std::string& dir, int64_t sinceNs, bool watch,
            std::unordered_map<std::string, Sig>* seen, bool* limitHit);
  // A watch on `dir`; false with errno set when refused.
  bool addWatch(const std::string& dir);
  // Whether `dir` (of `root`) is still below the folder set up as `root`:
  // the root the same folder, and no link on the way. A folder above one
  // renamed away and replaced by a link sends no event, and the same path
  // text would lead into another folder.
  Place place(const std::string& root, const std::string& dir) const;
  // The roots place() found replaced lose their watches and files waiting,
  // and are set up again from the start (checked again) at a tick.
  void dropReplaced();
  void switchToScan(const std::string& root);
  void scan(const std::string& root);
  void setState(const std::string& root, Mode mode, const std::string& reason);
  void setScanned(const std::string& root, int64_t ns);
  // The active root `path` lies in (the innermost), or "".
  std::string rootOf(const std::string& path) const;
  void readEvents();
  void consider(const std::string& path, const Sig& sig);
  void settleDue();
  void hand(std::vector<std::pair<std::string, Sig>> batch);
  void tick();
  Clock::duration settleTime() const { return std::chrono::seconds(w_.store_.WatchSettleSeconds()); }

  Watcher& w_;
  const int fd_;
  std::map<std::string, Root> roots_;
  std::unordered_map<int, std::string> wdPath_;
  std::map<std::string, Pending> pending_;
  // What each file was when last handed in: the same file met again (a
  // scan, a walk after an overflow) is not handed in twice.
  std::unordered_map<std::string, Sig> tried_;
  // Folders moved out of a folder watched, by cookie: met again by a move
  // into one, the folder was only renamed within the watched tree.
  std::unordered_map<uint32_t, std::string> dirMovedFrom_;
  int64_t quietNs_ = 0;  // when the event queue was last read to its end
  bool warnedLimit_ = false;
  bool warnedLeases_ = false;
  std::set<std::string> replaced_;  // roots place() found replaced, to be dropped
  // Files found open for writing, said once each until handed in or dropped.
  std::unordered_set<std::string> heldOpen_;
  Clock::time_point nextTick_;
};

void Watcher::Loop::setScanned(const std::string& root, int64_t ns) {
  util::MutexLock lock(&w_.mu_);
  if (auto it = w_.folders_.find(root); it != w_.folders_.end()) it->second.scannedNs = ns;
}

void Watcher::Loop::setState(const std::string& root, Mode mode, const std::string& reason) {
  roots_[root].mode = mode;
  util::MutexLock lock(&w_.mu_);
  auto it = w_.folders_.find(root);
  if (it == w_.folders_.end()) return;
  it->second.mode = mode == Mode::kEvents ? std::string(kModeEvents) : mode == Mode::kScan ? std::string(kModeScan) : "";
  it->second.reason = reason;
}

std::string Watcher::Loop::rootOf(const std::string& path) const {
  for (std::string at = path;; at = util::DirName(at)) {
    if (auto it = roots_.find(at); it != roots_.end()) return it->first;
    if (at == "/" || at.empty() || at == ".") return "";
  }
}

bool Watcher::Loop::addWatch(const std::string& dir) {
  if (w_.options_.limitForTests >= 0 && static_cast<int64_t>(wdPath_.size()) >= w_.options_.limitForTests &&
      std::none_of(wdPath_.begin(), wdPath_.end(), [&](const auto& e) { return e.second == dir; })) {
    errno = ENOSPC;  // as the kernel refuses a new watch; one it holds already is given again
    return false;
  }
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), kDirMask);
  if (wd < 0) return false;
  wdPath_[wd] = dir;  // a folder met again under a new name (renamed) keeps its watch
  return true;
}

void Watcher::Loop::walk(const std::string& root, const std::string& top, int64_t sinceNs, bool watch,
                         std::unordered_map<std::string, Sig>* seen, bool* limitHit) {
  switch (place(root, top)) {
    case Place::kSound:
      break;
    case Place::kGone:
      return;  // its parent's events say more
    case Place::kReplaced:
      replaced_.insert(root);
      return;
  }
  // Each folder below the top with the device and inode its parent listed:
  // one opened by its path and found to be another was swapped meanwhile.
  struct Dir {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<Dir> dirs{{top}};
  while (!dirs.empty()) {
    const Dir at = std::move(dirs.back());
    dirs.pop_back();
    const std::string& dir = at.path;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;  // gone meanwhile, or unreadable: its parent's watch says more later
    struct stat dst {};
    if (at.ino != 0 && (::fstat(dfd, &dst) != 0 || dst.st_dev != at.dev || dst.st_ino != at.ino)) {
      ::close(dfd);
      continue;
    }
    if (watch && !*limitHit && !addWatch(dir)) {
      if (errno == ENOSPC) {
        *limitHit = true;
      } else {
        log.Warning("watch: {} is not watched: {}", dir, util::SysError("inotify_add_watch", dir, errno));
        ::close(dfd);
        continue;
      }
    }
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
      ::close(dfd);
      continue;
    }
    while (const struct dirent* de = ::readdir(d)) {
      const std::string_view name(de->d_name);
      if (name == "." || name == "..") continue;
      const bool maybeDir = de->d_type == DT_DIR || de->d_type == DT_UNKNOWN;
      if (!maybeDir && !(de->d_type == DT_REG && watchedName(name))) continue;
      struct stat st {};
      if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string path = util::JoinPath({dir, name});
      if (S_ISDIR(st.st_mode)) {
        // Never the cache folder (no watched folder holds it, but a bind
        // mount could show it again below one).
        if (!UnderFolder(path, w_.cacheDir_)) dirs.push_back({path, st.st_dev, st.st_ino});
        continue;
      }
      if (!S_ISREG(st.st_mode) || !watchedName(name)) continue;
      const Sig sig = sigOf(st);
      if (seen != nullptr) (*seen)[path] = sig;
      if (sig.ctimeNs > sinceNs) consider(path, sig);
    }
    ::closedir(d);
  }
}

Watcher::Loop::Place Watcher::Loop::place(const std::string& root, const std::string& dir) const {
  auto it = roots_.find(root);
  if (it == roots_.end()) return Place::kGone;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != it->second.dev ||
      st.st_ino != it->second.ino) {
    return Place::kReplaced;
  }
  // The root's own path had no link when it was set up; one below it now
  // (a sub-folder swapped for a link) leads out of the tree just the same.
  const std::string real = realOf(dir);
  if (real.empty()) return errno == ENOENT || errno == ENOTDIR ? Place::kGone : Place::kReplaced;
  return real == dir ? Place::kSound : Place::kReplaced;
}

void Watcher::Loop::dropReplaced() {
  for (const std::string& root : replaced_) {
    if (roots_.count(root) == 0 || roots_[root].mode == Mode::kNone) continue;
    tearDown(root);
    setState(root, Mode::kNone, "the folder was moved or replaced");
    log.Warning("watch: {} is no longer the folder that was watched (it or a folder above it was moved or "
                "replaced): looked for again every {} s",
                root, std::chrono::duration_cast<std::chrono::seconds>(w_.options_.interval).count());
  }
  replaced_.clear();
}

void Watcher::Loop::setUp(const std::string& root, int64_t sinceNs) {
  struct stat st {};
  if (std::string why = unwatchable(root, &st); !why.empty()) {
    log.Warning("watch: {} is not watched ({}): looked for again every {} s", root, why,
                std::chrono::duration_cast<std::chrono::seconds>(w_.options_.interval).count());
    setState(root, Mode::kNone, why);
    roots_[root].snapshot.clear();
    return;
  }
  Root& r = roots_[root];
  r.mode = Mode::kEvents;
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  std::unordered_map<std::string, Sig> seen;
  bool limitHit = false;
  setScanned(root, wallNs());  // the snapshot's time, should it become one
  walk(root, root, sinceNs, true, &seen, &limitHit);
  if (replaced_.count(root) != 0) return;  // moved between the check and the walk: dropped by the caller
  if (limitHit) {
    switchToScan(root);
    roots_[root].snapshot = std::move(seen);
    return;
  }
  setState(root, Mode::kEvents, "");
  log.Info("watch: watching {}", root);
}

void Watcher::Loop::switchToScan(const std::string& root) {
  // Its watches would only hold up others' folders: given back.
  for (auto it = wdPath_.begin(); it != wdPath_.end();) {
    if (UnderFolder(it->second, root) && rootOf(it->second) == root) {
      (void)::inotify_rm_watch(fd_, it->first);
      it = wdPath_.erase(it);
    } else {
      ++it;
    }
  }
  const int64_t every = std::chrono::duration_cast<std::chrono::seconds>(w_.options_.interval).count();
  if (!warnedLimit_) {
    warnedLimit_ = true;
    log.Warning("watch: the kernel's limit of inotify watches is reached (fs.inotify.max_user_watches = {}) while "
                "watching {}: it is scanned every {} s instead; to have it watched again, raise the limit (e.g. "
                "sysctl fs.inotify.max_user_watches=524288, kept by a file in /etc/sysctl.d/) and restart the "
                "service",
                kernelWatchLimit(), root, every);
  }
  setState(root, Mode::kScan,
           fmt::format("the kernel's limit of inotify watches (fs.inotify.max_user_watches) is reached: scanned "
                       "every {} s",
                       every));
}

void Watcher::Loop::scan(const std::string& root) {
  setScanned(root, wallNs());
  std::unordered_map<std::string, Sig> seen;
  bool limitHit = false;
  Root& r = roots_[root];
  std::unordered_map<std::string, Sig> before = std::move(r.snapshot);
  // Every file new or changed since the last scan; none by time alone.
  walk(root, root, INT64_MAX, false, &seen, &limitHit);
  for (const auto& [path, sig] : seen) {
    auto it = before.find(path);
    if (it == before.end() || !(it->second == sig)) consider(path, sig);
  }
  roots_[root].snapshot = std::move(seen);
}

void Watcher::Loop::tearDown(const std::string& root) {
  roots_.erase(root);
  for (auto it = wdPath_.begin(); it != wdPath_.end();) {
    // A folder that is also inside another watched folder keeps its watch.
    if (UnderFolder(it->second, root) && rootOf(it->second).empty()) {
      (void)::inotify_rm_watch(fd_, it->first);
      it = wdPath_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (UnderFolder(it->first, root) && rootOf(it->first).empty()) it = pending_.erase(it);
    else ++it;
  }
  std::erase_if(tried_, [&](const auto& e) { return UnderFolder(e.first, root) && rootOf(e.first).empty(); });
  std::erase_if(heldOpen_, [&](const std::string& p) { return UnderFolder(p, root) && rootOf(p).empty(); });
}

bool Watcher::Loop::sync(bool startup) {
  std::vector<std::pair<std::string, int64_t>> wanted;
  uint64_t gen = 0;
  {
    util::MutexLock lock(&w_.mu_);
    if (w_.stopping_) return false;
    gen = w_.wanted_;
    for (const auto& [path, f] : w_.folders_) wanted.emplace_back(path, f.saved.lastWatchedNs);
  }
  std::set<std::string> keep;
  for (const auto& [path, last] : wanted) keep.insert(path);
  for (auto it = roots_.begin(); it != roots_.end();) {
    const std::string root = it->first;
    ++it;
    if (keep.count(root) == 0) {
      tearDown(root);
      log.Info("watch: no longer watching {}", root);
    }
  }
  for (const auto& [path, last] : wanted) {
    if (roots_.count(path) != 0) continue;
    // At start-up, what changed since the folder was last watched; a folder
    // added now compresses nothing already in it.
    setUp(path, startup ? (last == 0 ? INT64_MAX : last - 1) : INT64_MAX);
  }
  dropReplaced();
  util::MutexLock lock(&w_.mu_);
  w_.applied_ = gen;
  w_.changed_.SignalAll();
  return true;
}

void Watcher::Loop::consider(const std::string& path, const Sig& sig) {
  if (UnderFolder(path, w_.cacheDir_) || rootOf(path).empty()) return;
  const Clock::time_point now = Clock::now();
  pending_[path] = {sig, now, now};
  const int64_t seenNs = std::min(wallNs(), sig.ctimeNs);
  util::MutexLock lock(&w_.mu_);
  if (Folder* f = w_.folderOf(path)) {
    auto [it, fresh] = f->open.try_emplace(path, Folder::OpenFile{seenNs, false});
    if (!fresh) {
      it->second.sinceNs = std::min(it->second.sinceNs, seenNs);
      it->second.handed = false;
    }
  }
}

void Watcher::Loop::readEvents() {
  alignas(struct inotify_event) char buf[64 * 1024];
  bool overflow = false;
  int64_t taken = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (w_.options_.overflowForTests >= 0 && ++taken > w_.options_.overflowForTests) overflow = true;
      if (overflow || (ev->mask & IN_Q_OVERFLOW)) {
        overflow = true;  // the events after an overflow are the kernel's (or the test's) next ones: dropped too
        continue;
      }
      auto wit = wdPath_.find(ev->wd);
      if (wit == wdPath_.end()) continue;
      const std::string dir = wit->second;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
        // The kernel's watch ends (IN_IGNORED follows the others; our own
        // removals were forgotten already). A watched folder itself that
        // went away (deleted, moved, unmounted) is looked for again at every
        // tick; sub-folders go through their parent.
        if (ev->mask & IN_IGNORED) wdPath_.erase(wit);
        if (auto rit = roots_.find(dir); rit != roots_.end() && rit->second.mode == Mode::kEvents) {
          const std::string root = dir;
          tearDown(root);
          roots_[root].mode = Mode::kNone;
          setState(root, Mode::kNone, "the folder was moved or deleted");
          log.Warning("watch: {} was moved, deleted or unmounted: looked for again every {} s", root,
                      std::chrono::duration_cast<std::chrono::seconds>(w_.options_.interval).count());
        }
        continue;
      }
      if (ev->len == 0) continue;
      const std::string name(ev->name);
      const std::string path = util::JoinPath({dir, name});
      const std::string root = rootOf(path);
      if (root.empty()) continue;
      if (ev->mask & IN_ISDIR) {
        if (ev->mask & IN_MOVED_FROM) {
          dirMovedFrom_[ev->cookie] = path;
        } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          if (UnderFolder(path, w_.cacheDir_)) continue;
          auto mit = (ev->mask & IN_MOVED_TO) ? dirMovedFrom_.find(ev->cookie) : dirMovedFrom_.end();
          const bool renamed = mit != dirMovedFrom_.end();
          if (renamed) {
            // Renamed within the watched tree: its watches follow it, with
            // their new paths; nothing in it is new.
            const std::string old = mit->second;
            dirMovedFrom_.erase(mit);
            for (auto& [wd, p] : wdPath_) {
              if (UnderFolder(p, old)) p = path + p.substr(old.size());
            }
            std::unordered_map<std::string, Pending> moved;
            for (auto it = pending_.begin(); it != pending_.end();) {
              if (UnderFolder(it->first, old)) {
                moved.emplace(path + it->first.substr(old.size()), it->second);
                it = pending_.erase(it);
              } else {
                ++it;
              }
            }
            for (auto& [p, pend] : moved) pending_[p] = pend;
          }
          // A new folder, or one moved in whole, is walked once: every image
          // in it is new here. One renamed gets its missing watches only.
          bool limitHit = false;
          const bool events = roots_[root].mode == Mode::kEvents;
          if (events) walk(root, path, renamed ? INT64_MAX : INT64_MIN, true, nullptr, &limitHit);
          if (limitHit) {
            switchToScan(root);
            scan(root);
          }
        }
        continue;
      }
      if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && watchedName(name)) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        consider(path, sigOf(st));
      }
    }
  }
  // A folder moved out of the watched tree and not into it again: its
  // watches (kept by the kernel on the folder, wherever it went) are given
  // back. The two halves of a rename come in one read to the end.
  for (const auto& [cookie, old] : dirMovedFrom_) {
    for (auto it = wdPath_.begin(); it != wdPath_.end();) {
      if (UnderFolder(it->second, old)) {
        (void)::inotify_rm_watch(fd_, it->first);
        it = wdPath_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (UnderFolder(it->first, old)) it = pending_.erase(it);
      else ++it;
    }
  }
  dirMovedFrom_.clear();
  if (overflow) {
    // Events were dropped: every watched folder is walked for what changed
    // since the queue was last read to its end (a second earlier, for the
    // file system's coarse time stamps), and sub-folders made meanwhile get
    // their watches. A flood is queued this way, never lost.
    log.Warning("watch: the kernel's event queue overflowed: every watched folder is walked again");
    const int64_t since = quietNs_ - kNsPerS;
    for (auto& [root, r] : roots_) {
      if (r.mode != Mode::kEvents) continue;
      bool limitHit = false;
      walk(root, root, since, true, nullptr, &limitHit);
      if (limitHit) {
        switchToScan(root);
        scan(root);
      }
    }
  }
  dropReplaced();
  quietNs_ = wallNs();
}

void Watcher::Loop::settleDue() {
  const Clock::time_point now = Clock::now();
  const Clock::duration settle = settleTime();
  const uid_t self = ::geteuid();
  std::vector<std::pair<std::string, Sig>> batch;
  std::vector<std::string> dropped;
  std::unordered_map<std::string, Place> places;  // by folder, for this round
  bool noLeases = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.due(settle) > now) {
      ++it;
      continue;
    }
    const std::string& path = it->first;
    auto drop = [&] {
      dropped.push_back(path);
      heldOpen_.erase(path);
      it = pending_.erase(it);
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      drop();
      continue;
    }
    const Sig sig = sigOf(st);
    if (!(sig == it->second.sig)) {
      // Still being written: its settle starts again.
      it->second = {sig, now, now};
      ++it;
      continue;
    }
    if (auto t = tried_.find(path); t != tried_.end() && t->second == sig) {
      drop();  // handed in already as it is, or left as another account's
      continue;
    }
    // Never a file reached through a path that leads elsewhere now.
    const std::string root = rootOf(path);
    const std::string dir = util::DirName(path);
    auto p = places.find(dir);
    if (p == places.end()) p = places.emplace(dir, root.empty() ? Place::kGone : place(root, dir)).first;
    if (p->second != Place::kSound) {
      if (p->second == Place::kReplaced) replaced_.insert(root);
      drop();
      continue;
    }
    // Only the account's own files: another's (in a folder shared with it)
    // would be backed up here and replaced by a file of this account's.
    if (st.st_uid != self) {
      log.Info("watch: {} is left alone: it belongs to another account (uid {}; the service runs as uid {})", path,
               st.st_uid, self);
      tried_[path] = sig;
      drop();
      continue;
    }
    switch (probe(path, sig, &noLeases)) {
      case Probe::kReady:
        break;
      case Probe::kChanged:
        it->second = {sig, now, now};  // met again by its status at the next look
        ++it;
        continue;
      case Probe::kGone:
        drop();
        continue;
      case Probe::kWriting:
        // Its writer's close is an event too; a writer that keeps it open
        // (a log, a stalled download) keeps it waiting, looked at again
        // every settle time (a second at least).
        if (heldOpen_.insert(path).second) log.Info("watch: {} is open for writing: it waits until it is closed", path);
        it->second = {sig, now, now + std::chrono::seconds(1)};
        ++it;
        continue;
    }
    heldOpen_.erase(path);
    batch.emplace_back(path, sig);
    it = pending_.erase(it);
  }
  if (noLeases && !warnedLeases_) {
    warnedLeases_ = true;
    log.Warning("watch: a watched folder's file system cannot tell files still open for writing (no leases): "
                "its files are compressed once they have kept their size and time for the settle time");
  }
  if (!dropped.empty()) {
    util::MutexLock lock(&w_.mu_);
    for (const std::string& path : dropped) {
      if (Folder* f = w_.folderOf(path)) f->open.erase(path);
    }
  }
  dropReplaced();
  if (!batch.empty()) hand(std::move(batch));
}

void Watcher::Loop::hand(std::vector<std::pair<std::string, Sig>> batch) {
  std::vector<std::string> paths;
  paths.reserve(batch.size());
  // Counted from before the call: a job may end before the call returns.
  // A path counted already (its job queued by an earlier batch) stays so.
  std::unordered_set<std::string> counted;
  {
    util::MutexLock lock(&w_.mu_);
    for (const auto& [path, sig] : batch) {
      paths.push_back(path);
      if (Folder* f = w_.folderOf(path)) {
        if (auto it = f->open.find(path); it != f->open.end()) it->second.handed = true;
        if (f->counting.insert(path).second) counted.insert(path);
      }
    }
  }
  // No lock of the watcher's is held while the manager works: its hooks
  // take it.
  const std::vector<TaskManager::Watched> outcomes = w_.manager_.IncludeWatched(paths, w_.store_.Get());
  const Clock::time_point now = Clock::now();
  std::vector<std::string> done;
  std::vector<std::string> busy;
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& [path, sig] = batch[i];
    switch (outcomes[i]) {
      case TaskManager::Watched::kBusy:
        // Its image is queued or compressing already: looked at again once
        // that is over, by the record then.
        pending_[path] = {sig, now, now + std::chrono::seconds(1)};
        busy.push_back(path);
        break;
      case TaskManager::Watched::kLeft:
        // The service's own output, an original the store keeps, or a file
        // the include skipped (said by the include itself).
        log.Info("watch: {} is left as it is", path);
        tried_[path] = sig;
        done.push_back(path);
        break;
      case TaskManager::Watched::kQueued:
        tried_[path] = sig;
        break;
    }
  }
  util::MutexLock lock(&w_.mu_);
  for (const std::string& path : done) {
    if (Folder* f = w_.folderOf(path)) {
      if (auto it = f->open.find(path); it != f->open.end() && it->second.handed) f->open.erase(it);
      if (counted.count(path) != 0) f->counting.erase(path);
    }
  }
  for (const std::string& path : busy) {
    if (Folder* f = w_.folderOf(path)) {
      if (auto it = f->open.find(path); it != f->open.end()) it->second.handed = false;
      if (counted.count(path) != 0) f->counting.erase(path);
    }
  }
}

void Watcher::Loop::tick() {
  // Every event before this moment is read below, so that no file changed
  // before it is left behind by lastWatched without being considered.
  const int64_t caughtUp = wallNs();
  readEvents();
  for (auto& [root, r] : roots_) {
    if (r.mode == Mode::kScan) scan(root);
  }
  dropReplaced();
  std::vector<std::string> missing;
  for (const auto& [root, r] : roots_) {
    if (r.mode == Mode::kNone) missing.push_back(root);
  }
  for (const std::string& root : missing) {
    int64_t last = 0;
    {
      util::MutexLock lock(&w_.mu_);
      if (auto it = w_.folders_.find(root); it != w_.folders_.end()) last = it->second.saved.lastWatchedNs;
    }
    if (!unwatchable(root).empty()) continue;
    // Back (a disk plugged in again): what changed since it was last watched.
    setUp(root, last == 0 ? INT64_MAX : last - 1);
  }
  dropReplaced();
  util::MutexLock lock(&w_.mu_);
  w_.catchUp(caughtUp);
  if (util::Error err = w_.store_.SetWatchList(w_.entries())) log.Warning("watch: the list could not be saved: {}", err);
}

void Watcher::Loop::Run() {
  struct pollfd fds[2] = {{fd_, POLLIN, 0}, {w_.wakeFd_, POLLIN, 0}};
  if (!sync(true)) return;
  nextTick_ = Clock::now() + w_.options_.interval;
  quietNs_ = wallNs();
  for (;;) {
    Clock::time_point next = nextTick_;
    const Clock::duration settle = settleTime();
    for (const auto& [path, p] : pending_) next = std::min(next, p.due(settle));
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    // Rounded up: a deadline a fraction of a millisecond away is not spun on.
    const int timeout = wait.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(wait.count() + 1, INT_MAX));
    fds[0].revents = fds[1].revents = 0;
    const int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) {
      log.Error("watch: poll: {}", util::SysError("poll", "inotify", errno));
      return;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v = 0;
      (void)!::read(w_.wakeFd_, &v, sizeof v);
      if (!sync(false)) {
        // Stopping: what the kernel queued until now counts as not done
        // with, so that the lastWatched saved at the stop stays before it.
        readEvents();
        return;
      }
    }
    if (fds[0].revents & POLLIN) readEvents();
    if (Clock::now() >= nextTick_) {
      tick();
      nextTick_ = Clock::now() + w_.options_.interval;
    }
    settleDue();
  }
}

Watcher::Watcher(TaskManager& manager, SettingsStore& store, std::string cacheDir, std::string settingsDir,
                 Options options)
    : manager_(manager),
      store_(store),
      cacheDir_(util::CleanPath(cacheDir)),
      settingsDir_(util::CleanPath(settingsDir)),
      options_(options) {}

Watcher::~Watcher() {
  Stop();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

util::Error Watcher::Start() {
  {
    util::MutexLock lock(&mu_);
    for (WatchEntry& e : store_.WatchList()) {
      Folder f;
      f.saved = e;
      f.reason = "starting";
      folders_.emplace(e.path, std::move(f));
    }
    ++wanted_;
  }
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  util::Error err = fd < 0 ? util::SysError("inotify_init1", "", errno) : util::Error();
  if (!err) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
      err = util::SysError("eventfd", "", errno);
      ::close(fd);
    }
  }
  if (err) {
    // The list stays as saved, each folder saying why nothing watches it.
    util::MutexLock lock(&mu_);
    for (auto& [path, f] : folders_) f.reason = "the service cannot watch folders: " + err.Message();
    exited_ = true;
    return err;
  }
  loop_ = std::make_unique<Loop>(*this, fd);
  thread_ = std::thread([this] {
    loop_->Run();
    util::MutexLock lock(&mu_);
    exited_ = true;
    changed_.SignalAll();
  });
  return {};
}

void Watcher::Stop() {
  const int64_t caughtUp = wallNs();  // the thread reads every event queued before this, at its stop
  util::MutexLock lock(&mu_);
  if (stopping_ || !thread_.joinable()) return;
  stopping_ = true;
  wake();
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (!exited_ && Clock::now() < deadline) changed_.WaitFor(std::chrono::milliseconds(50));
  catchUp(exited_ ? caughtUp : 0);
  if (util::Error err = store_.SetWatchList(entries())) log.Warning("watch: the list could not be saved: {}", err);
}

void Watcher::SettleChanged() const { wake(); }

void Watcher::wake() const {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

Watcher::Folder* Watcher::folderOf(const std::string& path) {
  mu_.AssertHeld();
  for (std::string at = util::DirName(path);; at = util::DirName(at)) {
    if (auto it = folders_.find(at); it != folders_.end()) return &it->second;
    if (at == "/" || at.empty() || at == ".") return nullptr;
  }
}

std::vector<WatchEntry> Watcher::entries() {
  mu_.AssertHeld();
  std::vector<WatchEntry> out;
  out.reserve(folders_.size());
  for (const auto& [path, f] : folders_) out.push_back(f.saved);
  return out;
}

void Watcher::catchUp(int64_t nowNs) {
  mu_.AssertHeld();
  for (auto& [path, f] : folders_) {
    if (f.mode.empty()) continue;  // not watched now: it was last watched when it stopped being
    int64_t caught = nowNs;
    if (f.mode == kModeScan) caught = std::min(caught, f.scannedNs);
    for (const auto& [file, o] : f.open) caught = std::min(caught, o.sinceNs);
    f.saved.lastWatchedNs = std::max(f.saved.lastWatchedNs, caught);
  }
}

void Watcher::waitApplied(uint64_t gen) {
  mu_.AssertHeld();
  // The thread takes a change in between two events; a minute covers the
  // walk of a very large tree.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (applied_ < gen && !exited_ && Clock::now() < deadline) changed_.WaitFor(std::chrono::milliseconds(100));
}

util::Error Watcher::check(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return util::Error(fmt::format("no such folder: {}", path));
    return util::SysError("stat", path, errno);
  }
  // A link to a folder is not followed, as no link below a watched folder
  // is: the folder it leads to is the one to watch.
  if (S_ISLNK(st.st_mode)) return util::Error(fmt::format("not a folder but a link: {}", path));
  if (!S_ISDIR(st.st_mode)) return util::Error(fmt::format("not a folder: {}", path));
  if (::access(path.c_str(), R_OK | X_OK) != 0) return util::Error(fmt::format("cannot read the folder: {}", path));
  // Nor one reached through a link above it, which whoever owns the folder
  // holding the link could point elsewhere at any time.
  const std::string real = canonical(path);
  if (real != path) return util::Error(fmt::format("the path goes through a link: {} (the folder is {})", path, real));
  for (const auto& [dir, what] : {std::pair{cacheDir_, "cache folder"}, std::pair{settingsDir_, "settings folder"}}) {
    if (dir.empty()) continue;
    const std::string other = canonical(dir);
    if (UnderFolder(real, other)) return util::Error(fmt::format("inside the {}: {}", what, path));
    if (UnderFolder(other, real)) return util::Error(fmt::format("holds the {}: {}", what, path));
  }
  return {};
}

std::vector<WatchedFolder> Watcher::List() const {
  util::MutexLock lock(&mu_);
  std::vector<WatchedFolder> out;
  out.reserve(folders_.size());
  for (const auto& [path, f] : folders_) {
    WatchedFolder w;
    w.path = path;
    w.watching = !f.mode.empty();
    w.mode = f.mode;
    w.reason = f.reason;
    w.lastWatchedNs = f.saved.lastWatchedNs;
    w.compressed = f.saved.compressed;
    out.push_back(std::move(w));
  }
  return out;
}

util::Error Watcher::Add(const std::vector<std::string>& paths, bool* notSaved) {
  *notSaved = false;
  std::vector<std::string> clean;
  for (const std::string& p : paths) {
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) {
      return util::Error(fmt::format("not an absolute path: {}", p));
    }
    clean.push_back(util::CleanPath(p));
    if (util::Error err = check(clean.back())) return err;
  }
  util::MutexLock lock(&mu_);
  // Watched from now on: what is there already is not this watch's.
  const int64_t now = wallNs();
  for (const std::string& c : clean) {
    if (folders_.count(c) != 0) continue;
    Folder f;
    f.saved = {c, now, 0};
    f.reason = "starting";
    folders_.emplace(c, std::move(f));
  }
  const uint64_t gen = ++wanted_;
  util::Error err = store_.SetWatchList(entries());
  *notSaved = static_cast<bool>(err);
  wake();
  waitApplied(gen);
  return err;
}

util::Error Watcher::Remove(const std::vector<std::string>& paths, bool* notSaved) {
  *notSaved = false;
  util::MutexLock lock(&mu_);
  std::vector<std::string> clean;
  for (const std::string& p : paths) {
    const std::string c = p.find('\0') == std::string::npos ? util::CleanPath(p) : p;
    if (folders_.count(c) == 0) return util::Error(fmt::format("not a watched folder: {}", p));
    clean.push_back(c);
  }
  for (const std::string& c : clean) folders_.erase(c);
  const uint64_t gen = ++wanted_;
  util::Error err = store_.SetWatchList(entries());
  *notSaved = static_cast<bool>(err);
  wake();
  waitApplied(gen);
  return err;
}

void Watcher::JobEnded(const TaskImage& image, bool succeeded) {
  util::MutexLock lock(&mu_);
  Folder* f = folderOf(image.Path);
  if (f == nullptr) return;
  // Counted only for a job the watcher asked for that compressed the file
  // (an output recognised by an include announces success with no job).
  if (f->counting.erase(image.Path) != 0 && succeeded &&
      image.GetJobState() == TaskImage::JobState::kSucceeded) {
    ++f->saved.compressed;
  }
  if (auto it = f->open.find(image.Path); it != f->open.end() && it->second.handed) f->open.erase(it);
}

}  // namespace task
