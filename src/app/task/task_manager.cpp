#include "app/task/task_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unordered_set>

#include "app/task/log.h"
#include "app/util/file.h"
#include "app/util/img/compress.h"
#include "app/util/path.h"
#include "app/util/processors.h"
#include "app/util/subprocess.h"

namespace task {

TaskManager* Manager = nullptr;

void TokenQueue::Put() {
  util::MutexLock lock(&mu_);
  while (tokens_ >= capacity_) changed_.Wait();
  ++tokens_;
  changed_.SignalAll();
}

void TokenQueue::Take() {
  util::MutexLock lock(&mu_);
  while (tokens_ == 0) changed_.Wait();
  --tokens_;
  changed_.SignalAll();
}

TaskManager::TaskManager(unsigned parallelism, const cfg::cfg& config)
    : config_(config), parallelChan(std::max(1u, parallelism)) {}

TaskManager::~TaskManager() { Stop(); }

namespace {

// A folder as the file system knows it: its canonical path, and its device
// and inode.
struct RealDir {
  std::string path;
  struct stat st;
};

// A file's identity (the canonical path of its folder plus its name, which
// names its slot) and its key (FileKey: the device and inode of its folder
// plus its name), so that two spellings of one file (a doubled slash, a
// folder reached through a link, a bind mount or a second mount of its file
// system) are one image. Not the file's own inode: the tools' result
// replaces it. `realDirs` caches the folders resolved so far.
bool identityOf(const std::string& path, std::unordered_map<std::string, RealDir>* realDirs, std::string* identity,
                std::string* key) {
  const std::string dir = util::DirName(path);
  auto it = realDirs->find(dir);
  if (it == realDirs->end()) {
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return false;
    RealDir r{real, {}};
    std::free(real);
    if (::stat(r.path.c_str(), &r.st) != 0) return false;
    it = realDirs->emplace(dir, std::move(r)).first;
  }
  const std::string name = util::BaseName(path);
  *identity = util::JoinPath({it->second.path, name});
  *key = FileKeyIn(it->second.st, name);
  return true;
}

// Why a path the walk found is not registered, or "" when it may be.
// Registered: regular files, and links to regular files (their job then
// fails, which shows the user why they were left alone). Opening anything
// else named like an image could wait for ever (a FIFO) or read a device.
std::string refusal(const std::string& path, const util::FileInfo& info) {
  if (S_ISLNK(info.mode)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "a link to nothing";
    if (!S_ISREG(st.st_mode)) return "a link to something that is not a regular file";
    return "";
  }
  if (!S_ISREG(info.mode)) return std::string(kErrNotRegularFile);
  return "";
}

}  // namespace

bool TaskManager::has(const std::string& path) {
  mu_.AssertHeld();
  return path2image.count(path) != 0;
}

void TaskManager::register_(const ImagePtr& image, const Settings& settings) {
  mu_.AssertHeld();
  if (has(image->Path)) return;
  id2image[image->ID] = image;
  path2image[image->Path] = image;
  key2image[image->Key] = image;
  // An image recognised as compressed by an earlier run has nothing to do.
  if (!image->IsCompressed()) {
    // The state first: the dispatcher may pop the image as soon as it is queued.
    image->SetJobState(TaskImage::JobState::kWaiting);
    image->SetQueuedSettings(settings);
    waitingQueue.Append(image);
  }
}

void TaskManager::unregister(const ImagePtr& image) {
  mu_.AssertHeld();
  if (!has(image->Path)) return;
  id2image.erase(image->ID);
  path2image.erase(image->Path);
  if (auto it = key2image.find(image->Key); it != key2image.end() && it->second == image) key2image.erase(it);
  waitingQueue.Remove(image.get());
}

bool TaskManager::isRegistered(const ImagePtr& image) {
  mu_.AssertHeld();
  auto it = id2image.find(image->ID);
  return it != id2image.end() && it->second == image;
}

std::vector<TaskManager::ImagePtr> TaskManager::resolve(const std::vector<std::string>& keys) {
  std::vector<ImagePtr> found(keys.size());
  std::vector<size_t> misses;
  {
    util::MutexLock lock(&mu_);
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& key = keys[i];
      if (auto it = id2image.find(key); it != id2image.end()) {
        found[i] = it->second;
        continue;
      }
      // Paths are registered cleaned; a key names its file however it is spelled.
      if (key.empty() || key.find('\0') != std::string::npos) continue;
      if (auto it = path2image.find(util::CleanPath(key)); it != path2image.end()) {
        found[i] = it->second;
        continue;
      }
      misses.push_back(i);
    }
  }
  if (!misses.empty()) {
    // Another spelling: its key asks the file system, outside the lock.
    std::unordered_map<std::string, RealDir> realDirs;
    std::vector<std::pair<size_t, std::string>> fileKeys;
    for (size_t i : misses) {
      const std::string clean = util::CleanPath(keys[i]);
      std::string identity, key;
      if (clean[0] == '/' && identityOf(clean, &realDirs, &identity, &key)) fileKeys.emplace_back(i, std::move(key));
    }
    util::MutexLock lock(&mu_);
    for (const auto& [i, key] : fileKeys) {
      if (auto it = key2image.find(key); it != key2image.end()) found[i] = it->second;
    }
  }
  std::vector<ImagePtr> images;
  images.reserve(found.size());
  for (ImagePtr& image : found) {
    if (image) images.push_back(std::move(image));
  }
  return images;
}

std::vector<TaskManager::ImagePtr> TaskManager::Include(const std::vector<std::string>& paths, size_t* skippedOut,
                                                        const Settings& settings, WatchedInclude* watched) {
  // A skipped path is logged and leaves the rest of the call alone; the
  // caller is told how many were.
  size_t skipped = 0;
  std::vector<std::string> roots;
  roots.reserve(paths.size());
  for (const std::string& path : paths) {
    if (path.find('\0') != std::string::npos) {
      // The system calls would stop at the NUL and act on another file.
      log.Warning("include skipped {:?}: the path holds a NUL byte", path);
      ++skipped;
    } else if (path.empty() || path[0] != '/') {
      // Relative to the service's working folder, which means nothing to the user.
      log.Warning("include skipped {:?}: not an absolute path", path);
      ++skipped;
    } else {
      roots.push_back(util::CleanPath(path));
    }
  }

  // The walk, the checks of each file and the look into the backup store
  // (records, hashes, putting an interrupted original back) run without the
  // manager lock: an include of a large folder must not hold up requests
  // about other images. Only the registration below takes it.
  std::vector<util::SkippedEntry> unreadable;
  const util::ImageFileMap found = util::GrepImages(roots, &unreadable);
  // Whatever lies behind a folder the walk cannot enter is left as it is:
  // said, so that nobody takes the call for having seen everything.
  for (const util::SkippedEntry& u : unreadable) log.Warning("include skipped {}: {}", u.path, u.why);
  skipped += unreadable.size();
  unreadable = {};
  std::vector<const std::pair<const std::string, util::FileInfo>*> unregistered;
  unregistered.reserve(found.size());
  {
    util::MutexLock lock(&mu_);
    for (const auto& entry : found) {
      if (!has(entry.first)) unregistered.push_back(&entry);
    }
  }
  struct Candidate {
    std::string path;
    int64_t size;
    std::string identity;
    std::string key;
  };
  std::unordered_map<std::string, RealDir> realDirs;
  std::vector<Candidate> fresh;
  fresh.reserve(unregistered.size());
  for (const auto* entry : unregistered) {
    const std::string& path = entry->first;
    const util::FileInfo& info = entry->second;
    if (std::string why = refusal(path, info); !why.empty()) {
      log.Warning("include skipped {}: {}", path, why);
      ++skipped;
      continue;
    }
    std::string identity, key;
    if (!identityOf(path, &realDirs, &identity, &key)) {
      log.Warning("include skipped {}: {}", path, util::SysError("realpath", util::DirName(path), errno));
      ++skipped;
      continue;
    }
    fresh.push_back({path, info.size, std::move(identity), std::move(key)});
  }
  unregistered = {};
  std::sort(fresh.begin(), fresh.end(), [](const Candidate& a, const Candidate& b) { return a.path < b.path; });

  // Files already registered under another spelling need no look.
  std::vector<bool> taken(fresh.size(), false);
  std::vector<std::pair<size_t, ImagePtr>> holders;
  {
    util::MutexLock lock(&mu_);
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (auto it = key2image.find(fresh[i].key); it != key2image.end()) {
        taken[i] = true;
        holders.emplace_back(i, it->second);
      }
    }
  }
  // An image whose path no longer leads to its file (its folder was renamed,
  // and the file is met again under the new name) gives way to the new path.
  std::unordered_set<const TaskImage*> stale;
  for (const auto& [i, image] : holders) {
    if (FileKey(image->Path) != fresh[i].key) {
      taken[i] = false;
      stale.insert(image.get());
    }
  }
  // For many files, one listing of the records beats a lookup per file.
  constexpr size_t kListRecordsFrom = 256;
  std::unordered_set<std::string> recordNames;
  if (fresh.size() >= kListRecordsFrom) recordNames = RecordNames(config_.CacheDir);
  // One copy of the directories, shared by every image of this call.
  const auto dirs = std::make_shared<const Dirs>(Dirs{config_.CacheDir, config_.BinDir});
  std::vector<TaskImage::Examined> examined;
  examined.reserve(fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    Candidate& c = fresh[i];
    if (taken[i]) {
      TaskImage::Examined e;  // skipped at registration: nothing to look at
      e.path = std::move(c.path);
      e.identity = std::move(c.identity);
      e.key = std::move(c.key);
      e.size = c.size;
      examined.push_back(std::move(e));
      continue;
    }
    examined.push_back(TaskImage::Examine(std::move(c.path), std::move(c.identity), c.size, *dirs,
                                          fresh.size() >= kListRecordsFrom ? &recordNames : nullptr,
                                          std::move(c.key), watched != nullptr));
  }
  fresh = {};

  // One short critical section: IDs in ascending path order, each file once
  // even when another include registered it meanwhile.
  std::vector<ImagePtr> added, recognised;
  std::vector<std::pair<std::string, std::string>> sameFile;  // (path, registered path), logged after
  std::vector<std::pair<std::string, std::string>> moved;     // (forgotten path, its file's path now)
  added.reserve(examined.size());
  {
    util::MutexLock lock(&mu_);
    id2image.reserve(id2image.size() + examined.size());
    path2image.reserve(path2image.size() + examined.size());
    key2image.reserve(key2image.size() + examined.size());
    for (TaskImage::Examined& e : examined) {
      if (has(e.path) || e.keptOriginal) continue;
      // Another spelling of a file already registered, earlier or in this call.
      if (auto it = key2image.find(e.key); it != key2image.end()) {
        if (stale.count(it->second.get()) == 0) {
          sameFile.emplace_back(e.path, it->second->Path);
          continue;
        }
        moved.emplace_back(it->second->Path, e.path);
        unregister(ImagePtr(it->second));  // a copy: unregister erases the entry it came from
      }
      // Its slot went along with a moved file: the image of the old path, if
      // registered, has nothing left there.
      if (auto it = path2image.find(e.movedFrom); !e.movedFrom.empty() && it != path2image.end() &&
                                                  it->second->SlotName() == e.stem) {
        moved.emplace_back(e.movedFrom, e.path);
        unregister(ImagePtr(it->second));
      }
      ImagePtr image = TaskImage::FromExamined(std::move(e), dirs);
      added.push_back(image);
      register_(image, settings);
      if (image->IsCompressed()) recognised.push_back(image);
      else if (watched != nullptr) watched->queued.push_back(image->Path);
    }
  }
  for (const auto& [path, other] : sameFile) log.Warning("include skipped {}: the same file as {}", path, other);
  skipped += sameFile.size();
  for (const auto& [old, now] : moved) log.Info("include: {} is now {}; the image of {} is forgotten", old, now, old);
  if (skippedOut != nullptr) *skippedOut = skipped;

  // A client that waits for a final event of every included image gets one
  // for those a previous run compressed, as if they were compressed now, and
  // a failure for those whose original could not be put back yet.
  for (const ImagePtr& image : recognised) {
    OnCompressStart(*image);
    if (image->NeedsRecovery()) {
      OnCompressFailed(*image, util::Error(kErrCompressFailed));
      continue;
    }
    log.Info("compress === {} {}", image->Path, image->CompressedSize());
    OnCompressSuccess(*image);
  }
  return added;
}

std::vector<TaskManager::Watched> TaskManager::IncludeWatched(const std::vector<std::string>& paths,
                                                             const Settings& settings) {
  std::vector<Watched> out(paths.size(), Watched::kLeft);
  std::vector<std::string> fresh;   // not registered, or forgotten here: included
  std::vector<size_t> freshAt;
  std::vector<ImagePtr> again;      // registered, not compressed, changed: queued again
  std::vector<size_t> againAt;
  std::vector<ImagePtr> changed;    // compressed, and the user saved over the output
  std::vector<size_t> changedAt;
  using JobState = TaskImage::JobState;
  for (size_t i = 0; i < paths.size(); ++i) {
    const ImagePtr image = GetImage(paths[i]);
    if (!image) {
      fresh.push_back(paths[i]);
      freshAt.push_back(i);
      continue;
    }
    const JobState job = image->GetJobState();
    if (job == JobState::kWaiting || job == JobState::kCompressing) {
      out[i] = Watched::kBusy;
      continue;
    }
    if (image->NeedsRecovery()) continue;  // its original is not back yet: nothing to compress
    // The record decides, read under the image's lock: a put-back or
    // restore of the service's own is told apart from a user's save by
    // content, not by when it happened.
    const TaskImage::Standing standing = image->FileStanding();
    if (standing != TaskImage::Standing::kOther) continue;
    if (image->IsCompressed()) {
      changed.push_back(image);
      changedAt.push_back(i);
    } else {
      again.push_back(image);
      againAt.push_back(i);
    }
  }
  if (!changed.empty()) {
    util::MutexLock lock(&mu_);
    for (size_t k = 0; k < changed.size(); ++k) {
      // A restore meanwhile changes nothing here: the include below reads
      // the record again and leaves an original the store keeps alone.
      if (isRegistered(changed[k]) && changed[k]->IsCompressed()) {
        log.Info("watch: {} was changed after its compression: included again as a new original",
                 changed[k]->Path);
        unregister(changed[k]);
        fresh.push_back(changed[k]->Path);
        freshAt.push_back(changedAt[k]);
      }
    }
  }
  if (!fresh.empty()) {
    WatchedInclude watched;
    (void)Include(fresh, nullptr, settings, &watched);
    const std::unordered_set<std::string> queued(watched.queued.begin(), watched.queued.end());
    for (size_t k = 0; k < fresh.size(); ++k) {
      if (queued.count(fresh[k]) != 0) out[freshAt[k]] = Watched::kQueued;
    }
  }
  if (!again.empty()) {
    util::MutexLock lock(&mu_);
    for (size_t k = 0; k < again.size(); ++k) {
      const ImagePtr& image = again[k];
      const JobState job = image->GetJobState();
      if (!isRegistered(image) || image->IsCompressed() || job == JobState::kWaiting ||
          job == JobState::kCompressing) {
        out[againAt[k]] = Watched::kBusy;  // something happened meanwhile: looked at again
        continue;
      }
      image->SetJobState(JobState::kWaiting);
      image->SetQueuedSettings(settings);
      waitingQueue.Append(image);
      out[againAt[k]] = Watched::kQueued;
    }
  }
  return out;
}

void TaskManager::Remove(const std::vector<std::string>& keys) {
  const std::vector<ImagePtr> images = resolve(keys);
  util::MutexLock lock(&mu_);
  for (const ImagePtr& image : images) {
    if (isRegistered(image)) unregister(image);
  }
}

std::vector<std::string> TaskManager::Restore(const std::vector<std::string>& keys) {
  std::vector<std::string> linked;
  // Each restore waits for its own image (a running compression of it), and
  // for nothing else: no manager lock is held meanwhile.
  for (const ImagePtr& image : resolve(keys)) {
    const bool queued = waitingQueue.IndexOf(image.get()) >= 0;
    bool otherNames = false;
    const util::Error err = image->Restore(&otherNames);  // "not compressed" and copy errors are not reported
    if (otherNames) linked.push_back(image->Path);
    // Cancelled and marked idle in one step that Compress (which queues and
    // marks waiting under the same lock) cannot come between.
    util::MutexLock lock(&mu_);
    waitingQueue.Remove(image.get());
    if (!err) image->ClearJobState(TaskImage::JobState::kRestored);
    else if (queued) image->ClearJobState();
  }
  return linked;
}

std::vector<TaskManager::KeptRestore> TaskManager::RestoreKept(const std::vector<KeptOriginal>& slots) {
  std::vector<KeptRestore> out(slots.size());
  // As Restore does: the image's own restore, then its queue and job state.
  auto restoreImage = [this](const ImagePtr& image, KeptRestore* result) {
    const bool queued = waitingQueue.IndexOf(image.get()) >= 0;
    result->err = image->Restore();
    // Put back by another request meanwhile: nothing left to do here.
    if (result->err.Is(kErrNotCompressed)) result->err = util::Error::Ok();
    else result->restored = !result->err;
    util::MutexLock lock(&mu_);
    waitingQueue.Remove(image.get());
    if (result->restored) image->ClearJobState(TaskImage::JobState::kRestored);
    else if (!result->err || queued) image->ClearJobState();
  };
  // One original per file: a second slot claiming a file already acted on
  // here would put its original over the one just put back.
  std::unordered_set<std::string> done;
  for (size_t i = 0; i < slots.size(); ++i) {
    const KeptOriginal& slot = slots[i];
    KeptRestore& result = out[i];
    if (!done.insert(FileKey(slot.path)).second) {
      result.err = util::Error(std::string(kErrKeptAnotherSlot));
      continue;
    }
    const ImagePtr image = GetImage(slot.path);
    if (!image) {
      result.err = RestoreKeptOriginal(config_.CacheDir, slot, &result.restored);
      // An include meanwhile may have registered the file from the record as
      // it stood before: its own restore now reads the record and finds the
      // original back.
      if (result.restored) {
        if (const ImagePtr late = GetImage(slot.path); late && late->IsCompressed()) (void)late->Restore();
      }
      continue;
    }
    if (image->IsCompressed()) {
      restoreImage(image, &result);
      continue;
    }
    // Registered as an original while the record says compressed: the file
    // was changed after its compression, and the restore keeps that as an
    // edit. Under the image's lock, so that no compression of it runs
    // meanwhile (one that ended just before makes it compressed: then its
    // own restore). One queued would compress the original just put back,
    // so it is cancelled as Restore cancels it.
    const bool queued = waitingQueue.IndexOf(image.get()) >= 0;
    image->Lock();
    const bool compressed = image->IsCompressed();
    if (!compressed) result.err = RestoreKeptOriginal(config_.CacheDir, slot, &result.restored);
    image->Unlock();
    if (compressed) {
      restoreImage(image, &result);
      continue;
    }
    util::MutexLock lock(&mu_);
    waitingQueue.Remove(image.get());
    if (result.restored) image->ClearJobState(TaskImage::JobState::kRestored);
    else if (queued) image->ClearJobState();
  }
  return out;
}

void TaskManager::Compress(const std::vector<std::string>& keys, const Settings& settings) {
  const std::vector<ImagePtr> images = resolve(keys);
  util::MutexLock lock(&mu_);
  for (const ImagePtr& image : images) {
    if (isRegistered(image)) {  // not one removed meanwhile
      image->SetJobState(TaskImage::JobState::kWaiting);
      image->SetQueuedSettings(settings);
      waitingQueue.Append(image);
    }
  }
}

std::vector<TaskManager::ImagePtr> TaskManager::Images() {
  std::vector<ImagePtr> all;
  {
    util::MutexLock lock(&mu_);
    all.reserve(path2image.size());
    for (const auto& [path, image] : path2image) all.push_back(image);
  }
  std::sort(all.begin(), all.end(), [](const ImagePtr& a, const ImagePtr& b) { return a->Path < b->Path; });
  return all;
}

TaskManager::ImagePtr TaskManager::GetImage(const std::string& key) {
  std::vector<ImagePtr> found = resolve({key});
  return found.empty() ? nullptr : found.front();
}

void TaskManager::ForeverDoCompress() {
  while (!stopping_.load()) {
    ImagePtr image = waitingQueue.Pop();
    if (!image) {
      // Woken by Append; the time-out only bounds a missed Stop().
      waitingQueue.WaitForImage(std::chrono::milliseconds(500));
      continue;
    }
    {
      util::MutexLock lock(&jobsMu_);
      if (stopping_.load()) break;  // only tests stop the dispatcher
      ++runningJobs_;
    }
    std::thread([this, image] { doCompress(image); }).detach();
    // One token per started job: with N tokens in, the dispatcher waits here
    // while the job it just started runs, so at most N + 1 jobs run at once.
    parallelChan.Put();
  }
}

void TaskManager::Stop() {
  {
    // Under jobsMu_, so the dispatcher cannot start a job Stop would miss.
    util::MutexLock lock(&jobsMu_);
    stopping_.store(true);
  }
  waitingQueue.Wake();
  util::MutexLock lock(&jobsMu_);
  while (runningJobs_ > 0) jobsDone_.Wait();
}

void TaskManager::doCompress(const ImagePtr& image) {
  struct JobEnd {
    TaskManager* m;
    ~JobEnd() {
      m->parallelChan.Take();
      util::MutexLock lock(&m->jobsMu_);
      --m->runningJobs_;
      m->jobsDone_.SignalAll();
    }
  } end{this};

  // Each state is set before its hook runs, so a client that reads the
  // listing on an event sees the state the event announced.
  using JobState = TaskImage::JobState;
  log.Info("compress ... {}", image->Path);
  image->SetJobState(JobState::kCompressing);
  OnCompressStart(*image);
  if (util::Error err = image->Compress(image->QueuedSettings())) {
    std::string toolMessage = img::TakeToolMessage();
    if (util::ProcessesStopped()) {
      // Cut off by the service's stop: the job did not fail, and the file is
      // as it was (the tools only ever ran on a private copy). No failure is
      // announced; the image is simply not compressed.
      log.Info("compress --- {} interrupted by the stop: {}", image->Path, err);
      image->FinishJob(JobState::kIdle);
      return;
    }
    log.Info("compress !!! {} {}", image->Path, err);
    const bool larger = err.Is(kErrCompressLarger);
    if (!larger) image->SetFailure({err.Message(), std::move(toolMessage)});
    image->FinishJob(larger ? JobState::kLarger : JobState::kFailed);
    OnCompressFailed(*image, util::Error(larger ? kErrCompressLarger : kErrCompressFailed));
    return;
  }
  std::string compressed;
  image->Lock();
  compressed = image->CompressedImagePath();
  image->Unlock();
  struct stat st {};
  if (compressed.empty() || ::stat(compressed.c_str(), &st) != 0) {
    util::Error err = compressed.empty() ? util::Error("no compressed image path")
                                         : util::SysError("stat", compressed, errno);
    log.Info("compress !!! {} {}", image->Path, err);
    image->FinishJob(JobState::kFileFailed);
    OnCompressFailed(*image, util::Error(kErrCompressFileFailed));
    return;
  }
  log.Info("compress >>> {} {}", image->Path, st.st_size);
  image->FinishJob(JobState::kSucceeded);
  OnCompressSuccess(*image);
}

void InitManager(const cfg::cfg& config) {
  Manager = new TaskManager(util::Processors(), config);
  std::thread([] { Manager->ForeverDoCompress(); }).detach();
}

}  // namespace task
