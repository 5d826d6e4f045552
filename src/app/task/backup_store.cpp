#include "app/task/backup_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/task/log.h"
#include "app/util/base64.h"
#include "app/util/crash.h"
#include "app/util/file.h"
#include "app/util/file_attrs.h"
#include "app/util/mutex.h"
#include "app/util/path.h"

namespace task {
namespace {

// The file locks and the pins. A pinned backup holds the only original of
// its file (putting it back failed), so no new backup may replace it.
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

util::Mutex putBackMu;
Backup::CopyFunc putBackCopy GUARDED_BY(putBackMu);

// True iff the regular file whose status is `st`, at `path`, is the
// compressed file `record` describes: its size, then its hash.
bool isRecordedOutput(const std::string& path, const struct stat& st, const BackupRecord& record) {
  std::string hash;
  return S_ISREG(st.st_mode) && st.st_size == record.compressedSize && Sha256File(path, &hash).IsOk() &&
         hash == record.sha256;
}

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

// Returns true iff both files can be read and hold the same bytes.
bool sameContent(const std::string& a, const std::string& b) {
  bool same = false;
  return util::SameContent(a, b, &same).IsOk() && same;
}

// Keeps the backup file `target` (and its record) under the first free
// generation name before a backup of other content replaces it. Nothing is
// copied: the generation is another name of the same file. *kept, when not
// null, gets that name; `quiet` leaves the WARNING to the caller.
util::Error keepGeneration(const std::string& target, const std::string& path, std::string* kept = nullptr,
                           bool quiet = false) {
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
    if (!quiet) log.Warning("backup {} holds other content than {}: kept as {}", target, path, gen);
    if (kept != nullptr) *kept = gen;
    return util::Error::Ok();
  }
}

bool isUnfinished(const BackupRecord& record) {
  return record.state == RecordState::kCompressing || record.state == RecordState::kRestoring;
}

// A fresh temporary name for a put-back in a user's folder: hidden, short,
// not an image name, and not guessable by another account sharing the
// folder, so none can be planted there in advance.
std::string newPutBackName() {
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) break;
  }
  static std::atomic<uint64_t> counter{0};
  std::string name = ".tmp-";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    name.push_back(kDigits[b >> 4]);
    name.push_back(kDigits[b & 15]);
  }
  // Unique within the process even if no random bytes came.
  return name + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

std::string CacheName(const std::string& identity) {
  std::string name = util::Base64URLEncode(identity);
  if (name.size() + kCacheNameRoom <= kMaxFileName) return name;
  return kDigestMarker + Sha256Hex(identity);
}

bool IdentityOfCacheName(const std::string& name, std::string* identity) {
  if (name.empty() || name[0] == kDigestMarker) return false;
  return util::Base64URLDecode(name, identity);
}

std::string BackupDir(const std::string& cacheDir) { return util::JoinPath({cacheDir, "backup"}); }
std::string ThumbnailDir(const std::string& cacheDir) { return util::JoinPath({cacheDir, "thumbnail"}); }

FileLock::FileLock(const std::string& identity) : key_(util::CleanPath(identity)) { files.Lock(key_); }
FileLock::~FileLock() { files.Unlock(key_); }

Backup::Backup(const std::string& cacheDir, std::string identity, std::string path)
    : dir_(BackupDir(cacheDir)), identity_(std::move(identity)), path_(std::move(path)) {
  file_ = util::JoinPath({dir_, CacheName(identity_)});
}

void Backup::SetPutBackForTesting(CopyFunc copy) {
  util::MutexLock lock(&putBackMu);
  putBackCopy = std::move(copy);
}

bool Backup::Pinned() const { return files.IsPinned(file_); }

Backup::Found Backup::Look(BackupRecord* record) const {
  if (ReadRecord(RecordPathOf(file_), record) != RecordRead::kOk) return Found::kNone;
  if (isUnfinished(*record)) return Found::kUnfinished;
  if (record->state != RecordState::kCompressed) return Found::kOther;
  struct stat st {}, bst {};
  const bool output = ::lstat(path_.c_str(), &st) == 0 && st.st_nlink == 1 && ::lstat(file_.c_str(), &bst) == 0 &&
                      S_ISREG(bst.st_mode) && bst.st_size == record->size && isRecordedOutput(path_, st, *record);
  return output ? Found::kOutput : Found::kOther;
}

util::Error Backup::putBack(BackupRecord* record, const char* crashPoint) {
  const std::string recordPath = RecordPathOf(file_);
  record->state = RecordState::kRestoring;
  // Not fatal: the path is replaced in one rename, so without this record a
  // crash leaves the compressed file (recognised by its hash) or the original.
  // It only forbids the in-place rewrite that a crash could tear.
  util::Error recorded = WriteRecord(recordPath, *record);
  if (recorded) log.Warning("restore of {}: {}", path_, recorded);
  if (crashPoint != nullptr) util::CrashPoint(crashPoint);
  CopyFunc copy;
  {
    util::MutexLock lock(&putBackMu);
    copy = putBackCopy;
  }
  std::vector<std::string> warnings;
  util::Error err = copy ? copy(file_, path_)
                         : util::ReplaceFileDurably(file_, path_, record->mode, &record->mtimeNs, recorded.IsOk(),
                                                    &record->attrs, &warnings);
  for (const std::string& w : warnings) log.Warning("restore of {}: {}", path_, w);
  if (err) return err;
  record->state = RecordState::kRestored;
  if (util::Error e = WriteRecord(recordPath, *record)) log.Warning("restore of {}: {}", path_, e);
  return util::Error::Ok();
}

util::Error Backup::settle(BackupRecord* record) {
  // The folder by its canonical path, as the compression opened it.
  const std::string dir = util::DirName(identity_), name = util::BaseName(identity_);
  util::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.Valid() && errno != ENOENT) return util::SysError("open", dir, errno);
  auto isBackupContent = [&](const std::string& p) { return sameContent(p, file_); };
  // A put-back cut short leaves the result, or the original it swapped out,
  // under the service's temporary name: both are the service's to remove
  // (the backup holds the original). Anything else there is left alone.
  if (dirFd.Valid() && !record->putBackName.empty() && !record->sha256.empty()) {
    const std::string temp = util::JoinPath({dir, record->putBackName});
    struct stat tst {};
    if (::fstatat(dirFd.Get(), record->putBackName.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(tst.st_mode) && (isRecordedOutput(temp, tst, *record) || isBackupContent(temp))) {
      if (::unlinkat(dirFd.Get(), record->putBackName.c_str(), 0) == 0) {
        (void)::fsync(dirFd.Get());
      } else {
        log.Warning("temporary file {} of an interrupted compression not removed: {}", temp, std::strerror(errno));
      }
    }
  }
  struct stat st {};
  const bool exists =
      dirFd.Valid() && ::fstatat(dirFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  if (exists && st.st_nlink == 1 && !record->sha256.empty() && isRecordedOutput(path_, st, *record)) {
    // The result was put in place before the record said so: the original
    // goes back, as after any compression cut short.
    if (util::Error err = putBack(record, nullptr)) return err;
    log.Warning("original of {} put back from {}: its compression had been interrupted", path_, file_);
    return util::Error::Ok();
  }
  if (exists && isBackupContent(path_)) {
    // The tools never touched it: the original is still there.
    record->state = RecordState::kRestored;
    if (util::Error err = WriteRecord(RecordPathOf(file_), *record)) return err;
    log.Warning("compression of {} had been interrupted; the original was left at its path", path_);
    return util::Error::Ok();
  }
  return markChanged(record);
}

util::Error Backup::markChanged(BackupRecord* record) {
  BackupRecord changed = *record;
  changed.state = RecordState::kChanged;
  if (util::Error err = WriteRecord(RecordPathOf(file_), changed)) return err;
  *record = changed;
  // The version before the change is kept for good, whatever the slot's
  // next backup is.
  std::string kept;
  if (util::Error err = keepGeneration(file_, path_, &kept, true)) {
    log.Warning("backup {} of the version of {} before it changed not kept as a generation yet: {}", file_, path_,
                err);
  }
  log.Warning("{} was changed while it was compressed: its new version is left as it is and the result dropped; "
              "the version before is kept as {}",
              path_, kept.empty() ? file_ : kept);
  return util::Error::Ok();
}

util::Error Backup::Recover(BackupRecord* record) {
  if (record->state == RecordState::kCompressing && !record->putBackName.empty()) {
    // The tools ran on a private copy: the file at the path is the
    // original, the result, or a new version of the user's.
    if (util::Error err = settle(record)) {
      files.Pin(file_);
      log.Error("original of {} not put back from {} yet: {}; it is served from the backup and put back by the next "
                "restore",
                path_, file_, err);
      return err;
    }
    files.Unpin(file_);
    return util::Error::Ok();
  }
  struct stat st {};
  const int rc = ::lstat(file_.c_str(), &st);
  util::Error err;
  if (rc != 0 || !S_ISREG(st.st_mode)) {
    err = util::SysError("open", file_, rc != 0 ? errno : EINVAL);
  } else {
    // What the record already says, or is about to: a crash in the middle of
    // this puts the original back again at the next start.
    const RecordState before = record->state;
    err = putBack(record, nullptr);
    if (err) record->state = before == RecordState::kCompressing ? RecordState::kRestoring : before;
  }
  if (err) {
    files.Pin(file_);
    log.Error("original of {} not put back from {} yet: {}; it is served from the backup and put back by the next "
              "restore",
              path_, file_, err);
    return err;
  }
  files.Unpin(file_);  // the original is back at the path: the backup may be replaced again
  log.Warning("original of {} put back from {}: its compression or restore had been interrupted", path_, file_);
  return util::Error::Ok();
}

util::Error Backup::Begin(const struct stat& original, int fd, BackupRecord* out) {
  if (util::Error err = util::MkdirAll(dir_, util::kPrivateDirMode)) return err;
  if (files.IsPinned(file_)) return util::Error(std::string(kErrBackupPinned) + file_);
  BackupRecord current;
  const RecordRead read = ReadRecord(RecordPathOf(file_), &current);
  if (read == RecordRead::kOk && isUnfinished(current)) {
    return util::Error(std::string(kErrRecoveryPending) + file_);
  }

  // An earlier backup of this path may hold an original the service never
  // put back (the user changed the file since, or its record is gone): it
  // is kept under a generation name, never overwritten. (One whose file
  // changed during its compression was kept so then: it has that second
  // name already.)
  struct stat st {};
  const bool keptAlready = read == RecordRead::kOk && current.state == RecordState::kChanged;
  if (::lstat(file_.c_str(), &st) == 0 && !(keptAlready && st.st_nlink > 1) && !sameContent(path_, file_)) {
    if (util::Error err = keepGeneration(file_, path_)) return err;
  }

  // Copied from the file that passed the checks, through a temporary file,
  // flushed and renamed into place, so the backup is whole on disk before
  // any tool runs and a failed copy never damages an earlier backup of the
  // same path.
  if (util::Error err =
          util::CopyFdDurably(fd, path_, util::TempNameIn(dir_), file_, "backup-written", util::kPrivateFileMode)) {
    return err;
  }
  util::CrashPoint("backup-renamed");

  // From here a crash before the compression is recorded as finished is
  // settled at the next start by looking at what lies at the path.
  BackupRecord record;
  record.state = RecordState::kCompressing;
  record.size = original.st_size;
  record.mtimeNs = util::MtimeNs(original);
  record.mode = original.st_mode & 07777;
  record.attrs.gid = original.st_gid;
  std::vector<std::string> warnings;
  if (util::Error err = util::ReadXAttrs(fd, path_, &record.attrs.xattrs, &warnings)) {
    warnings.push_back("extended attributes not kept: " + err.Message());
  }
  for (const std::string& w : warnings) log.Warning("backup of {}: {}", path_, w);
  record.putBackName = newPutBackName();
  // A digest name does not say whose backup this is; start-up recovery
  // reads it here.
  if (util::BaseName(file_)[0] == kDigestMarker) record.path = identity_;
  if (util::Error err = WriteRecord(RecordPathOf(file_), record)) return err;
  *out = record;
  return util::Error::Ok();
}

util::Error Backup::Ready(BackupRecord* record, int64_t size, std::string sha256) {
  BackupRecord ready = *record;
  ready.compressedSize = size;
  ready.sha256 = std::move(sha256);
  if (util::Error err = WriteRecord(RecordPathOf(file_), ready)) return err;
  *record = ready;
  return util::Error::Ok();
}

util::Error Backup::NewPutBackName(BackupRecord* record) {
  BackupRecord renamed = *record;
  renamed.putBackName = newPutBackName();
  if (util::Error err = WriteRecord(RecordPathOf(file_), renamed)) return err;
  *record = renamed;
  return util::Error::Ok();
}

util::Error Backup::Abandon(BackupRecord* record) {
  BackupRecord done = *record;
  done.state = RecordState::kRestored;
  if (util::Error err = WriteRecord(RecordPathOf(file_), done)) {
    // The record still says compressing: the next look settles it the same
    // way, by what lies at the path.
    log.Warning("record of {}: {}", path_, err);
    return err;
  }
  *record = done;
  return util::Error::Ok();
}

util::Error Backup::Changed(BackupRecord* record) { return markChanged(record); }

util::Error Backup::Finish(BackupRecord* record, int64_t size, std::string sha256) {
  BackupRecord done = *record;
  done.state = RecordState::kCompressed;
  done.compressedSize = size;
  done.sha256 = std::move(sha256);
  if (util::Error err = WriteRecord(RecordPathOf(file_), done)) return err;
  *record = done;
  return util::Error::Ok();
}

util::Error Backup::keepEdit(const struct stat& edited) {
  // Copied, not moved: the user's file stays at the path until the original
  // replaces it in one rename, so a failure here leaves everything as it was.
  const std::string copy = util::TempNameIn(dir_);
  if (util::Error err = util::CopyFileDurably(path_, util::TempNameIn(dir_), copy, nullptr, util::kPrivateFileMode)) {
    return err;
  }
  for (int n = 1;; ++n) {
    const std::string kept = file_ + ".edit-" + std::to_string(n);
    int err = 0;
    if (!addName(copy, kept, &err)) {
      if (err == EEXIST) continue;
      ::unlink(copy.c_str());
      return util::SysError("link", kept, err);
    }
    ::unlink(copy.c_str());
    BackupRecord record;
    record.state = RecordState::kKept;
    record.size = edited.st_size;
    record.mtimeNs = util::MtimeNs(edited);
    record.mode = edited.st_mode & 07777;
    record.path = path_;
    if (util::Error e = WriteRecord(RecordPathOf(kept), record)) log.Warning("record of {}: {}", kept, e);
    (void)util::SyncPath(dir_);
    log.Warning("restore of {}: the file was changed after it was compressed; the changed file is kept as {}", path_,
                kept);
    return util::Error::Ok();
  }
}

util::Error Backup::Restore(BackupRecord* record) {
  // Only over the compressed file the service left: what the user made of it
  // since is kept first. (An unfinished record means the tools' output lies
  // there, which is nobody's work.)
  if (record->state == RecordState::kCompressed) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !isRecordedOutput(path_, st, *record)) {
      if (util::Error err = keepEdit(st)) return err;
    }
  }
  if (util::Error err = putBack(record, "restore")) return err;
  files.Unpin(file_);
  return util::Error::Ok();
}

std::unordered_set<std::string> RecordNames(const std::string& cacheDir) {
  std::unordered_set<std::string> names;
  DIR* d = ::opendir(BackupDir(cacheDir).c_str());
  if (d == nullptr) return names;
  while (const struct dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name.size() > 4 && name.substr(name.size() - 4) == ".rec") names.emplace(name);
  }
  ::closedir(d);
  return names;
}

namespace {

// The stems of the records of current backups (not generations, not kept
// edits: those have a dot in the stem), sorted.
std::vector<std::string> backupStems(const std::string& dir) {
  std::vector<std::string> stems;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return stems;
  constexpr std::string_view kSuffix = ".rec";
  while (const struct dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) continue;
    std::string_view stem = name.substr(0, name.size() - kSuffix.size());
    if (stem.find('.') != std::string_view::npos) continue;
    stems.emplace_back(stem);
  }
  ::closedir(d);
  std::sort(stems.begin(), stems.end());
  return stems;
}

// The path whose backup is `stem` in `dir`: spelled by a Base64 name, kept
// in the record of a digest name (which must be that path's name, so a
// record cannot send the service to another file). "" when neither.
std::string pathOfStem(const std::string& stem, const BackupRecord* record) {
  std::string path;
  if (IdentityOfCacheName(stem, &path)) {
    if (CacheName(path) != stem) return "";  // a long path has a digest name instead
  } else if (record != nullptr && !record->path.empty() && CacheName(record->path) == stem) {
    path = record->path;
  } else {
    return "";
  }
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return "";
  return path;
}

}  // namespace

void RecoverInterrupted(const std::string& cacheDir) {
  const std::string dir = BackupDir(cacheDir);
  for (const std::string& stem : backupStems(dir)) {
    const std::string recordPath = RecordPathOf(util::JoinPath({dir, stem}));
    BackupRecord record;
    if (ReadRecord(recordPath, &record) != RecordRead::kOk || !isUnfinished(record)) continue;
    const std::string path = pathOfStem(stem, &record);
    if (path.empty()) continue;
    FileLock fileLock(path);
    Backup slot(cacheDir, path, path);
    if (slot.Look(&record) != Backup::Found::kUnfinished) continue;  // read again under the lock
    (void)slot.Recover(&record);
  }
}

bool HoldsRecordsOfExistingFiles(const std::string& cacheDir, size_t limit) {
  const std::string dir = BackupDir(cacheDir);
  size_t seen = 0;
  for (const std::string& stem : backupStems(dir)) {
    if (seen++ >= limit) break;
    BackupRecord record;
    std::string path = pathOfStem(stem, nullptr);
    if (path.empty() && ReadRecord(RecordPathOf(util::JoinPath({dir, stem})), &record) == RecordRead::kOk) {
      path = pathOfStem(stem, &record);
    }
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace task
