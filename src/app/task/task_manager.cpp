#include "app/task/task_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "app/task/log.h"
#include "app/util/file.h"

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

TaskManager::TaskManager(unsigned parallelism) : parallelChan(std::max(1u, parallelism)) {}

TaskManager::~TaskManager() { Stop(); }

bool TaskManager::has(const std::string& path) {
  mu_.AssertHeld();
  return path2image.count(path) != 0;
}

void TaskManager::register_(const ImagePtr& image) {
  mu_.AssertHeld();
  if (has(image->Path)) return;
  id2image[image->ID] = image;
  path2image[image->Path] = image;
  waitingQueue.Append(image);
}

void TaskManager::unregister(const ImagePtr& image) {
  mu_.AssertHeld();
  if (!has(image->Path)) return;
  id2image.erase(image->ID);
  path2image.erase(image->Path);
  waitingQueue.Remove(image.get());
}

TaskManager::ImagePtr TaskManager::lookUp(const std::string& key) {
  mu_.AssertHeld();
  if (auto it = id2image.find(key); it != id2image.end()) return it->second;
  if (auto it = path2image.find(key); it != path2image.end()) return it->second;
  return nullptr;
}

std::vector<TaskManager::ImagePtr> TaskManager::Include(const std::vector<std::string>& paths) {
  util::MutexLock lock(&mu_);
  util::ImageFileMap found = util::GrepImages(paths);
  std::vector<std::string> fresh;
  for (const auto& [path, info] : found) {
    if (!has(path)) fresh.push_back(path);
  }
  std::sort(fresh.begin(), fresh.end());
  std::vector<ImagePtr> added;
  added.reserve(fresh.size());
  for (const std::string& path : fresh) {
    ImagePtr image = TaskImage::NewTaskImage(path, found[path].size);
    added.push_back(image);
    register_(image);
  }
  return added;
}

void TaskManager::Remove(const std::vector<std::string>& keys) {
  util::MutexLock lock(&mu_);
  for (const std::string& key : keys) {
    if (ImagePtr image = lookUp(key)) unregister(image);
  }
}

void TaskManager::Restore(const std::vector<std::string>& keys) {
  util::MutexLock lock(&mu_);
  for (const std::string& key : keys) {
    ImagePtr image = lookUp(key);
    if (!image) continue;
    (void)image->Restore();  // "not compressed" and copy errors are not reported
    waitingQueue.Remove(image.get());
  }
}

void TaskManager::Compress(const std::vector<std::string>& keys) {
  util::MutexLock lock(&mu_);
  for (const std::string& key : keys) {
    if (ImagePtr image = lookUp(key)) waitingQueue.Append(image);
  }
}

std::vector<TaskManager::ImagePtr> TaskManager::Images() {
  util::MutexLock lock(&mu_);
  std::vector<ImagePtr> all;
  all.reserve(path2image.size());
  for (const auto& [path, image] : path2image) all.push_back(image);
  std::sort(all.begin(), all.end(), [](const ImagePtr& a, const ImagePtr& b) { return a->Path < b->Path; });
  return all;
}

TaskManager::ImagePtr TaskManager::GetImage(const std::string& key) {
  util::MutexLock lock(&mu_);
  return lookUp(key);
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

  log.Info("compress ... {}", image->Path);
  OnCompressStart(*image);
  if (util::Error err = image->Compress()) {
    log.Info("compress !!! {} {}", image->Path, err);
    OnCompressFailed(*image, util::Error(err.Message() == kCompressLarger ? kCompressLarger : kCompressFailed));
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
    OnCompressFailed(*image, util::Error(kCompressFileFailed));
    return;
  }
  log.Info("compress >>> {} {}", image->Path, st.st_size);
  OnCompressSuccess(*image);
}

void InitManager() {
  unsigned n = std::thread::hardware_concurrency();
  Manager = new TaskManager(n == 0 ? 1 : n);
  std::thread([] { Manager->ForeverDoCompress(); }).detach();
}

}  // namespace task
