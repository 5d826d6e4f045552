#include "app/task/image_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "app/cfg/cfg.h"
#include "app/task/log.h"
#include "app/util/base64.h"
#include "app/util/file.h"
#include "app/util/img/compress.h"
#include "app/util/img/format.h"
#include "app/util/img/png_meta.h"
#include "app/util/img/thumbnail.h"
#include "app/util/path.h"

namespace task {
namespace {

std::atomic<int64_t> _uuid{0};
std::atomic<uint64_t> tempCounter{0};

// Files, not TaskImage objects, are what must not be worked on twice at once:
// an image removed while its compression runs and its path included again
// gives a second object for the same file. Every operation that reads or
// rewrites an image file or its backup holds that file's lock. It is taken
// under a TaskImage lock and no other lock is taken while holding it.
//
// The registry also remembers backups pinned by a failed roll back: they hold
// the only original, so no other image of that path may replace them.
class FileRegistry {
 public:
  void Lock(const std::string& key) {
    std::unique_lock<std::mutex> lock(mu_);
    released_.wait(lock, [&] { return held_.count(key) == 0; });
    held_.insert(key);
  }
  void Unlock(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(key);
    released_.notify_all();
  }
  void Pin(const std::string& backup) {
    std::lock_guard<std::mutex> lock(mu_);
    pinned_.insert(backup);
  }
  void Unpin(const std::string& backup) {
    std::lock_guard<std::mutex> lock(mu_);
    pinned_.erase(backup);
  }
  bool IsPinned(const std::string& backup) {
    std::lock_guard<std::mutex> lock(mu_);
    return pinned_.count(backup) != 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::unordered_set<std::string> held_;    // cleaned paths whose lock is taken
  std::unordered_set<std::string> pinned_;  // backup files that must not be replaced
};

FileRegistry files;

// Holds the lock of one file for the scope.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : key_(util::CleanPath(path)) { files.Lock(key_); }
  ~FileLock() { files.Unlock(key_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  const std::string key_;
};

// Returns true iff both files can be read and hold the same bytes.
bool sameContent(const std::string& a, const std::string& b) {
  std::vector<uint8_t> x, y;
  return util::ReadFile(a, &x).IsOk() && util::ReadFile(b, &y).IsOk() && x == y;
}

util::Mutex rollbackCopyMu;
TaskImage::CopyFunc rollbackCopy GUARDED_BY(rollbackCopyMu);

util::Error copyForRollback(const std::string& src, const std::string& dst) {
  TaskImage::CopyFunc copy;
  {
    util::MutexLock lock(&rollbackCopyMu);
    copy = rollbackCopy;
  }
  return copy ? copy(src, dst) : util::CopyFile(src, dst);
}

// Flushes a file (or directory) to stable storage.
util::Error syncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::SysError("open", path, errno);
#if defined(__APPLE__)
  int rc = ::fcntl(fd, F_FULLFSYNC);
#else
  int rc = ::fsync(fd);
#endif
  int err = errno;
  ::close(fd);
  if (rc != 0) return util::SysError("fsync", path, err);
  return util::Error::Ok();
}

}  // namespace

std::string CacheName(const std::string& path) { return util::Base64URLEncode(path); }

TaskImage::TaskImage(std::string id, std::string path, int64_t size)
    : ID(std::move(id)), Path(std::move(path)), OriginalSize(size) {}

std::shared_ptr<TaskImage> TaskImage::NewTaskImage(std::string path, int64_t size) {
  int64_t id = _uuid.fetch_add(1) + 1;
  return std::shared_ptr<TaskImage>(new TaskImage(std::to_string(id), std::move(path), size));
}

void TaskImage::SetRollbackCopyForTesting(CopyFunc copy) {
  util::MutexLock lock(&rollbackCopyMu);
  rollbackCopy = std::move(copy);
}

std::string TaskImage::OriginalImagePath() const { return isCompressed.load() ? backupPath : Path; }

std::string TaskImage::CompressedImagePath() const { return isCompressed.load() ? Path : std::string(); }

util::Error TaskImage::backup() {
  mu_.AssertHeld();
  const std::string dir = util::JoinPath({cfg::CFG.CacheDir, "backup"});
  if (util::Error err = util::MkdirAll(dir)) return err;
  const std::string target = util::JoinPath({dir, CacheName(Path)});
  if (files.IsPinned(target)) return util::Error(kErrBackupPinned + target);
  // Copy into a temporary file, flush it and rename it into place, so the
  // backup is whole on disk before any tool touches the user's file and a
  // failed copy never damages an earlier backup of the same path.
  const std::string temp =
      util::JoinPath({dir, ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(tempCounter.fetch_add(1))});
  util::Error err = util::CopyFile(Path, temp);
  if (!err) err = syncPath(temp);
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = util::SysError("rename", target, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  (void)syncPath(dir);  // makes the rename itself durable; best effort
  backupPath = target;
  return util::Error::Ok();
}

util::Error TaskImage::unbackup() {
  mu_.AssertHeld();
  if (backupPath.empty()) return util::Error(kErrNoBackup);
  return copyForRollback(backupPath, Path);
}

util::Error TaskImage::rollBack(util::Error cause, unsigned mode) {
  mu_.AssertHeld();
  util::Error err = unbackup();
  (void)::chmod(Path.c_str(), mode);
  if (err) {
    log.Error("compress rollback failed {} {}", Path, err);
    if (!sameContent(Path, backupPath)) {
      // The file may be damaged and the original survives only in the
      // backup: stay "compressed" so the backup is served, can be restored,
      // and is never replaced by a new compression of this path.
      files.Pin(backupPath);
      isCompressed.store(true);
    }
  }
  return cause;
}

util::Error TaskImage::runChain(const std::string& format) {
  mu_.AssertHeld();
  if (format == "jpg") return img::Cjpeg(Path);
  std::vector<uint8_t> content;
  if (util::Error err = util::ReadFile(Path, &content)) return err;
  if (util::Error err = img::Pngquant(Path)) return err;
  if (img::PNGExistColorProfile(content)) return img::Advdef(Path);
  return img::Advpng(Path);
}

util::Error TaskImage::Compress() {
  util::MutexLock lock(&mu_);
  if (isCompressed.load()) return util::Error(kErrAlreadyCompressed);
  FileLock fileLock(Path);
  const std::string format = img::DetectFileFormat(Path);
  if (format != "png" && format != "jpg") return util::Error(kErrNotSupportedFormat + format);

  // The tools write through a symbolic link but replace the link itself, and
  // rewrite one name of a hard-linked file: either way a file would change
  // that no backup covers. Only a plain file with one name is compressed.
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0) return util::SysError("lstat", Path, errno);
  if (!S_ISREG(st.st_mode)) return util::Error(kErrNotRegularFile);
  if (st.st_nlink > 1) return util::Error(kErrHardLinked);
  // A file we may not write would fail in the tools and again in the roll back.
  int fd = ::open(Path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return util::SysError("open", Path, errno);
  ::close(fd);
  // The tools replace the file through a new inode with their own mode; the
  // user's permission bits are put back after the chain.
  const unsigned mode = st.st_mode & 07777;

  if (util::Error err = backup()) return err;
  if (util::Error err = runChain(format)) return rollBack(std::move(err), mode);
  (void)::chmod(Path.c_str(), mode);

  if (::stat(Path.c_str(), &st) != 0) return rollBack(util::SysError("stat", Path, errno), mode);
  compressedSize_.store(st.st_size);
  if (st.st_size == 0) return rollBack(util::Error(kErrEmptyResult), mode);
  if (st.st_size >= OriginalSize) return rollBack(util::Error(kErrCompressLarger), mode);
  isCompressed.store(true);
  return util::Error::Ok();
}

util::Error TaskImage::Restore() {
  util::MutexLock lock(&mu_);
  if (!isCompressed.load()) return util::Error(kErrNotCompressed);
  FileLock fileLock(Path);
  if (util::Error err = unbackup()) return err;
  files.Unpin(backupPath);
  isCompressed.store(false);
  compressedSize_.store(0);
  return util::Error::Ok();
}

util::Error TaskImage::ThumbnailImagePath(std::string* path) {
  util::MutexLock lock(&mu_);
  if (!thumbnailPath.empty()) {
    *path = thumbnailPath;
    return util::Error::Ok();
  }
  std::vector<uint8_t> png;
  {
    FileLock fileLock(Path);  // not while another image of this path rewrites it
    if (util::Error err = img::MakeThumbnailPNG(OriginalImagePath(), &png)) return err;
  }
  const std::string dir = util::JoinPath({cfg::CFG.CacheDir, "thumbnail"});
  if (util::Error err = util::MkdirAll(dir)) return err;
  const std::string file = util::JoinPath({dir, CacheName(Path)});
  if (util::Error err = util::WriteFile(file, png)) return err;
  thumbnailPath = file;
  *path = file;
  return util::Error::Ok();
}

}  // namespace task
