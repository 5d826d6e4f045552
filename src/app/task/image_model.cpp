#include "app/task/image_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include "app/task/log.h"
#include "app/util/base64.h"
#include "app/util/crash.h"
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
// under a TaskImage lock, or under the manager lock alone, and is innermost
// (the whole order is written at TaskImage::mu_).
//
// The registry also remembers backups pinned by a failed roll back: they hold
// the only original, so no other image of that path may replace them.
class FileRegistry {
 public:
  void Lock(const std::string& key) LOCKS_EXCLUDED(mu_) {
    util::MutexLock lock(&mu_);
    while (held_.count(key) != 0) released_.Wait();
    held_.insert(key);
  }
  void Unlock(const std::string& key) LOCKS_EXCLUDED(mu_) {
    util::MutexLock lock(&mu_);
    held_.erase(key);
    released_.SignalAll();
  }
  void Pin(const std::string& backup) LOCKS_EXCLUDED(mu_) {
    util::MutexLock lock(&mu_);
    pinned_.insert(backup);
  }
  void Unpin(const std::string& backup) LOCKS_EXCLUDED(mu_) {
    util::MutexLock lock(&mu_);
    pinned_.erase(backup);
  }
  bool IsPinned(const std::string& backup) LOCKS_EXCLUDED(mu_) {
    util::MutexLock lock(&mu_);
    return pinned_.count(backup) != 0;
  }

 private:
  // Held only inside these calls: a leaf lock under any task lock.
  util::Mutex mu_;
  util::CondVar released_{&mu_};                            // signalled whenever a file's lock is released
  std::unordered_set<std::string> held_ GUARDED_BY(mu_);    // the identities whose lock is taken
  std::unordered_set<std::string> pinned_ GUARDED_BY(mu_);  // backup files that must not be replaced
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
  bool same = false;
  return util::SameContent(a, b, &same).IsOk() && same;
}

util::Mutex rollbackCopyMu;
TaskImage::CopyFunc rollbackCopy GUARDED_BY(rollbackCopyMu);

// The copy that puts an original back: durable, through a temporary file
// beside the path, never through a link, with the original's mode and time.
// `recorded` says whether the record beside the backup durably says
// "restoring": only then may the file be rewritten in place (a folder where
// no temporary file can be made), since a crash midway would tear it and
// only that record sends the next start to put the original back.
util::Error putBack(const std::string& src, const std::string& dst, const BackupRecord& record, bool recorded) {
  TaskImage::CopyFunc copy;
  {
    util::MutexLock lock(&rollbackCopyMu);
    copy = rollbackCopy;
  }
  if (copy) return copy(src, dst);
  return util::ReplaceFileDurably(src, dst, record.mode, &record.mtimeNs, recorded);
}

int64_t mtimeNsOf(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string backupDir(const std::string& cacheDir) { return util::JoinPath({cacheDir, "backup"}); }

// Gives `from` the further name `to` (failing if `to` exists): a hard link,
// or where the file system has none, a rename checked not to replace.
bool addName(const std::string& from, const std::string& to, int* err) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  *err = errno;
  if (*err != EPERM && *err != ENOTSUP && *err != EOPNOTSUPP && *err != EMLINK) return false;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    *err = EEXIST;
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  *err = errno;
  return false;
}

// Keeps the backup file `target` (and its record) under the first free
// generation name before a backup of other content replaces it. Nothing is
// copied: the generation is another name of the same file.
util::Error keepGeneration(const std::string& target, const std::string& path) {
  for (int n = 1;; ++n) {
    const std::string gen = target + "." + std::to_string(n);
    int err = 0;
    if (!addName(target, gen, &err)) {
      if (err == EEXIST) continue;
      return util::SysError("link", gen, err);
    }
    const std::string rec = RecordPathOf(target);
    if (!addName(rec, RecordPathOf(gen), &err) && err != ENOENT) {
      log.Warning("backup record {} not kept beside {}: {}", rec, gen, util::SysError("link", gen, err));
    }
    (void)util::SyncPath(util::DirName(gen));
    log.Warning("backup {} holds other content than {}: kept as {}", target, path, gen);
    return util::Error::Ok();
  }
}

// Puts the original of `path` back from `backup` after a compression or a
// restore that never finished, and records it restored. Caller holds the
// file's lock.
void resolveInterrupted(const std::string& path, const std::string& backup, BackupRecord record) {
  struct stat st {};
  const int rc = ::lstat(backup.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) {
    const int err = rc != 0 ? errno : EINVAL;
    log.Warning("interrupted compression of {} cannot be undone: {}", path, util::SysError("open", backup, err));
    return;
  }
  record.state = RecordState::kRestoring;  // what the record already says
  util::Error err = putBack(backup, path, record, true);
  if (!err) {
    record.state = RecordState::kRestored;
    err = WriteRecord(RecordPathOf(backup), record);
  }
  if (err) {
    log.Warning("interrupted compression of {} not undone yet: {}", path, err);
    return;
  }
  files.Unpin(backup);  // the original is back at the path: the backup may be replaced again
  log.Warning("original of {} put back from {}: its compression or restore had been interrupted", path, backup);
}

// True iff the file at `path` is, byte for byte, the compressed file the
// service left there with `backup` holding its original, as `record` says.
// Hashes only when the sizes match, so most files cost two status queries.
bool isServiceOutput(const std::string& path, const std::string& backup, const BackupRecord& record) {
  if (record.state != RecordState::kCompressed) return false;
  struct stat st {}, bst {};
  std::string hash;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         st.st_size == record.compressedSize && ::lstat(backup.c_str(), &bst) == 0 && S_ISREG(bst.st_mode) &&
         bst.st_size == record.size && Sha256File(path, &hash).IsOk() && hash == record.sha256;
}

}  // namespace

std::string CacheName(const std::string& path) { return util::Base64URLEncode(path); }

TaskImage::TaskImage(std::string id, std::string path, std::string identity, int64_t size,
                     std::shared_ptr<const Dirs> dirs)
    : ID(std::move(id)),
      Path(std::move(path)),
      OriginalSize(size),
      Identity(std::move(identity)),
      dirs_(std::move(dirs)) {}

std::shared_ptr<TaskImage> TaskImage::newImage(std::string path, std::string identity, int64_t size,
                                               std::shared_ptr<const Dirs> dirs) {
  int64_t id = _uuid.fetch_add(1) + 1;
  return std::shared_ptr<TaskImage>(
      new TaskImage(std::to_string(id), std::move(path), std::move(identity), size, std::move(dirs)));
}

std::shared_ptr<TaskImage> TaskImage::NewTaskImage(std::string path, int64_t size, std::shared_ptr<const Dirs> dirs) {
  std::string identity = util::CleanPath(path);
  return newImage(std::move(path), std::move(identity), size, std::move(dirs));
}

void TaskImage::adopt(const std::string& backup, const BackupRecord& record, int64_t size) {
  mu_.AssertHeld();
  backupPath = backup;
  record_ = record;
  compressedSize_.store(size);
  isCompressed.store(true);
}

void TaskImage::SetRollbackCopyForTesting(CopyFunc copy) {
  util::MutexLock lock(&rollbackCopyMu);
  rollbackCopy = std::move(copy);
}

std::string TaskImage::OriginalImagePath() const { return isCompressed.load() ? backupPath : Path; }

std::string TaskImage::CompressedImagePath() const { return isCompressed.load() ? Path : std::string(); }

util::Error TaskImage::backup(const struct stat& original) {
  mu_.AssertHeld();
  const std::string dir = backupDir(dirs_->CacheDir);
  if (util::Error err = util::MkdirAll(dir)) return err;
  const std::string target = util::JoinPath({dir, CacheName(Identity)});
  if (files.IsPinned(target)) return util::Error(std::string(kErrBackupPinned) + target);

  // An earlier backup of this path may hold an original the service never
  // put back (the user changed the file since, or its record is gone): it
  // is kept under a generation name, never overwritten.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !sameContent(Path, target)) {
    if (util::Error err = keepGeneration(target, Path)) return err;
  }

  // Copied through a temporary file, flushed and renamed into place, so the
  // backup is whole on disk before any tool touches the user's file and a
  // failed copy never damages an earlier backup of the same path.
  const std::string temp =
      util::JoinPath({dir, ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(tempCounter.fetch_add(1))});
  if (util::Error err = util::CopyFileDurably(Path, temp, target, "backup-written")) return err;
  util::CrashPoint("backup-renamed");

  // From here the tools may change the file: a crash before the compression
  // is recorded as finished puts the original back at the next start.
  BackupRecord record;
  record.state = RecordState::kCompressing;
  record.size = original.st_size;
  record.mtimeNs = mtimeNsOf(original);
  record.mode = original.st_mode & 07777;
  if (util::Error err = WriteRecord(RecordPathOf(target), record)) return err;
  record_ = record;
  backupPath = target;
  return util::Error::Ok();
}

util::Error TaskImage::unbackup() {
  mu_.AssertHeld();
  if (backupPath.empty()) return util::Error(kErrNoBackup);
  const std::string recordPath = RecordPathOf(backupPath);
  record_.state = RecordState::kRestoring;
  // Not fatal: the path is replaced in one rename, so without this record a
  // crash leaves the compressed file (recognised by its hash) or the original.
  // It only forbids the in-place rewrite that a crash could tear.
  util::Error recorded = WriteRecord(recordPath, record_);
  if (recorded) log.Warning("restore of {}: {}", Path, recorded);
  util::CrashPoint(isCompressed.load() ? "restore" : "rollback");
  if (util::Error err = putBack(backupPath, Path, record_, recorded.IsOk())) return err;
  record_.state = RecordState::kRestored;
  if (util::Error err = WriteRecord(recordPath, record_)) log.Warning("restore of {}: {}", Path, err);
  return util::Error::Ok();
}

util::Error TaskImage::rollBack(util::Error cause) {
  mu_.AssertHeld();
  util::Error err = unbackup();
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
  const std::string& binDir = dirs_->BinDir;
  if (format == "jpg") return img::Cjpeg(binDir, Path);
  std::vector<uint8_t> content;
  if (util::Error err = util::ReadFile(Path, &content)) return err;
  if (util::Error err = img::Pngquant(binDir, Path)) return err;
  util::CrashPoint("between-tools");
  if (img::PNGExistColorProfile(content)) return img::Advdef(binDir, Path);
  return img::Advpng(binDir, Path);
}

util::Error TaskImage::Compress() {
  util::MutexLock lock(&mu_);
  if (isCompressed.load()) return util::Error(kErrAlreadyCompressed);
  FileLock fileLock(Identity);

  // Another image of this file may have compressed it meanwhile (one removed
  // while its job waited for this lock, say), or a compression or restore
  // was cut short: the record says which, before anything is backed up.
  {
    const std::string target = util::JoinPath({backupDir(dirs_->CacheDir), CacheName(Identity)});
    BackupRecord record;
    if (ReadRecord(RecordPathOf(target), &record) == RecordRead::kOk) {
      if (record.state == RecordState::kCompressing || record.state == RecordState::kRestoring) {
        resolveInterrupted(Path, target, record);
      } else if (isServiceOutput(Path, target, record)) {
        adopt(target, record, record.compressedSize);
        return util::Error::Ok();
      }
    }
  }

  // The kind of file first, before anything opens it: opening a FIFO named
  // x.png would wait for a writer for ever. The tools write through a
  // symbolic link but replace the link itself, and rewrite one name of a
  // hard-linked file: either way a file would change that no backup covers.
  // Only a plain file with one name is compressed.
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0) return util::Error(kErrNotSupportedFormat);  // gone: nothing to sniff
  if (!S_ISREG(st.st_mode)) return util::Error(kErrNotRegularFile);
  const std::string format = img::DetectFileFormat(Path);
  if (format != "png" && format != "jpg") return util::Error(std::string(kErrNotSupportedFormat) + format);
  if (st.st_nlink > 1) return util::Error(kErrHardLinked);
  // A file we may not write would fail in the tools and again in the roll back.
  util::UniqueFd writable(::open(Path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!writable.Valid()) return util::SysError("open", Path, errno);
  writable.Reset();

  if (util::Error err = backup(st)) return err;
  if (util::Error err = runChain(format)) return rollBack(std::move(err));

  // A tool that left a link or a second name in place of the file would
  // have the mode, the size and later a restore act on another file.
  if (::lstat(Path.c_str(), &st) != 0) return rollBack(util::SysError("lstat", Path, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return rollBack(util::Error(kErrReplacedByTool));
  // The tools replace the file through a new inode with their own mode; the
  // user's permission bits are put back.
  (void)::chmod(Path.c_str(), record_.mode);
  // The tools do not flush what they write: the file must be on disk before
  // the record says it is the compressed one, or a power cut could leave a
  // record naming a file whose data never reached the disk.
  if (util::Error err = util::SyncPath(Path)) return rollBack(std::move(err));
  if (util::Error err = util::SyncPath(util::DirName(Path))) return rollBack(std::move(err));

  compressedSize_.store(st.st_size);
  if (st.st_size == 0) return rollBack(util::Error(kErrEmptyResult));
  if (st.st_size >= OriginalSize) return rollBack(util::Error(kErrCompressLarger));

  // Recorded with its hash, so a later run knows this file for the
  // compressed one and never backs it up as an original.
  BackupRecord done = record_;
  done.state = RecordState::kCompressed;
  done.compressedSize = st.st_size;
  if (util::Error err = Sha256File(Path, &done.sha256)) return rollBack(std::move(err));
  if (util::Error err = WriteRecord(RecordPathOf(backupPath), done)) return rollBack(std::move(err));
  record_ = done;
  isCompressed.store(true);
  return util::Error::Ok();
}

util::Error TaskImage::Restore() {
  util::MutexLock lock(&mu_);
  if (!isCompressed.load()) return util::Error(kErrNotCompressed);
  FileLock fileLock(Identity);
  if (util::Error err = unbackup()) return err;
  files.Unpin(backupPath);
  isCompressed.store(false);
  compressedSize_.store(0);
  return util::Error::Ok();
}

std::shared_ptr<TaskImage> TaskImage::OpenTaskImage(std::string path, std::string identity, int64_t size,
                                                    std::shared_ptr<const Dirs> dirs,
                                                    const std::unordered_set<std::string>* recordNames) {
  const std::string name = CacheName(identity);
  if (recordNames != nullptr && recordNames->count(RecordPathOf(name)) == 0) {
    return newImage(std::move(path), std::move(identity), size, std::move(dirs));
  }
  const std::string backup = util::JoinPath({backupDir(dirs->CacheDir), name});
  BackupRecord record;
  // Most files have no record: no need to wait for the file's lock to see
  // that. (A record written meanwhile is met again by Compress, under it.)
  if (ReadRecord(RecordPathOf(backup), &record) == RecordRead::kMissing) {
    return newImage(std::move(path), std::move(identity), size, std::move(dirs));
  }
  {
    FileLock fileLock(identity);  // a job of a removed image of this file may still run
    if (ReadRecord(RecordPathOf(backup), &record) != RecordRead::kOk) {
      return newImage(std::move(path), std::move(identity), size, std::move(dirs));
    }
    if (record.state == RecordState::kCompressing || record.state == RecordState::kRestoring) {
      resolveInterrupted(path, backup, record);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) size = st.st_size;
      return newImage(std::move(path), std::move(identity), size, std::move(dirs));
    }
    if (!isServiceOutput(path, backup, record)) {
      return newImage(std::move(path), std::move(identity), size, std::move(dirs));
    }
  }
  auto image = newImage(std::move(path), std::move(identity), record.size, std::move(dirs));
  util::MutexLock lock(&image->mu_);
  image->adopt(backup, record, record.compressedSize);
  return image;
}

std::unordered_set<std::string> RecordNames(const std::string& cacheDir) {
  std::unordered_set<std::string> names;
  DIR* d = ::opendir(backupDir(cacheDir).c_str());
  if (d == nullptr) return names;
  while (const struct dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name.size() > 4 && name.substr(name.size() - 4) == ".rec") names.emplace(name);
  }
  ::closedir(d);
  return names;
}

void RecoverInterrupted(const std::string& cacheDir) {
  const std::string dir = backupDir(cacheDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // no backups yet
  std::vector<std::string> names;
  while (const struct dirent* de = ::readdir(d)) names.emplace_back(de->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  constexpr std::string_view kSuffix = ".rec";
  for (const std::string& name : names) {
    if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    const std::string stem = name.substr(0, name.size() - kSuffix.size());
    std::string path;
    // Generations (a dot in the stem) are past backups, not work in progress.
    if (stem.find('.') != std::string::npos || !util::Base64URLDecode(stem, &path)) continue;
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) continue;
    const std::string backup = util::JoinPath({dir, stem});
    FileLock fileLock(path);
    BackupRecord record;
    if (ReadRecord(RecordPathOf(backup), &record) != RecordRead::kOk) continue;
    if (record.state != RecordState::kCompressing && record.state != RecordState::kRestoring) continue;
    resolveInterrupted(path, backup, record);
  }
}

util::Error TaskImage::ThumbnailImagePath(std::string* path) {
  util::MutexLock lock(&mu_);
  if (!thumbnailPath.empty()) {
    *path = thumbnailPath;
    return util::Error::Ok();
  }
  std::vector<uint8_t> png;
  {
    FileLock fileLock(Identity);  // not while another image of this file rewrites it
    if (util::Error err = img::MakeThumbnailPNG(OriginalImagePath(), &png)) return err;
  }
  const std::string dir = util::JoinPath({dirs_->CacheDir, "thumbnail"});
  if (util::Error err = util::MkdirAll(dir)) return err;
  const std::string file = util::JoinPath({dir, CacheName(Path)});
  if (util::Error err = util::WriteFile(file, png)) return err;
  thumbnailPath = file;
  *path = file;
  return util::Error::Ok();
}

}  // namespace task
