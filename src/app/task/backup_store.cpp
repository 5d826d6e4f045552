#include "app/task/backup_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "app/task/log.h"
#include "app/util/base64.h"
#include "app/util/crash.h"
#include "app/util/file.h"
#include "app/util/file_attrs.h"
#include "app/util/mutex.h"
#include "app/util/path.h"
#include "app/util/processors.h"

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
  // A record that could not be written: held, and the slot pinned, until it is.
  void Hold(const std::string& backup, const BackupRecord& record) LOCKS_EXCLUDED(mu_) {
    util::MutexLock lock(&mu_);
    held_records_[backup] = record;
    pinned_.insert(backup);
  }
  bool Held(const std::string& backup, BackupRecord* record) LOCKS_EXCLUDED(mu_) {
    util::MutexLock lock(&mu_);
    auto it = held_records_.find(backup);
    if (it == held_records_.end()) return false;
    *record = it->second;
    return true;
  }
  // The held record is on disk now (or another replaced it): the slot is free.
  void Release(const std::string& backup) LOCKS_EXCLUDED(mu_) {
    util::MutexLock lock(&mu_);
    if (held_records_.erase(backup) != 0) pinned_.erase(backup);
  }

 private:
  // Held only inside these calls: a leaf lock under any task lock.
  util::Mutex mu_;
  util::CondVar released_{&mu_};                            // signalled whenever a file's lock is released
  std::unordered_set<std::string> held_ GUARDED_BY(mu_);    // the identities whose lock is taken
  std::unordered_set<std::string> pinned_ GUARDED_BY(mu_);  // backup files that must not be replaced
  std::unordered_map<std::string, BackupRecord> held_records_ GUARDED_BY(mu_);  // by backup file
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

// True iff the regular file `path`, of `size` bytes, holds the first `size`
// bytes of `backup`, which is longer: what a copy back rewriting the file in
// place leaves when it is cut short.
bool isPrefixOf(const std::string& path, int64_t size, const std::string& backup) {
  util::UniqueFd a(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  util::UniqueFd b(::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat bst {};
  if (!a.Valid() || !b.Valid() || ::fstat(b.Get(), &bst) != 0 || bst.st_size <= size) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (int64_t left = size; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(x.size())));
    const ssize_t n = ::read(a.Get(), x.data(), want);
    if (n <= 0) return false;
    size_t got = 0;
    while (got < static_cast<size_t>(n)) {
      const ssize_t m = ::read(b.Get(), y.data() + got, static_cast<size_t>(n) - got);
      if (m <= 0) return false;
      got += static_cast<size_t>(m);
    }
    if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
    left -= n;
  }
  return true;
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

// The wall clock, in ns since the epoch: when a compression was recorded done.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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

// Tells the output index of `backupDir` of an output recorded for the slot `stem`.
void addOutput(const std::string& backupDir, int64_t size, const std::string& sha256, const std::string& stem);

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

std::string FileKeyIn(const struct stat& folder, std::string_view name) {
  return fmt::format("{}:{}/{}", static_cast<uint64_t>(folder.st_dev), static_cast<uint64_t>(folder.st_ino), name);
}

std::string FileKey(const std::string& path) {
  const std::string clean = util::CleanPath(path);
  struct stat st {};
  if (::stat(util::DirName(clean).c_str(), &st) != 0) return clean;  // never of the form dev:ino/name
  return FileKeyIn(st, util::BaseName(clean));
}

FileLock::FileLock(std::string key) : key_(std::move(key)) { files.Lock(key_); }
FileLock::~FileLock() { files.Unlock(key_); }

FileLockPair::FileLockPair(const std::string& a, const std::string& b)
    : first_(std::min(a, b)), second_(a == b ? std::string() : std::max(a, b)) {
  files.Lock(first_);
  if (!second_.empty()) files.Lock(second_);
}

FileLockPair::~FileLockPair() {
  if (!second_.empty()) files.Unlock(second_);
  files.Unlock(first_);
}

Backup::Backup(const std::string& cacheDir, std::string identity, std::string path, std::string stem)
    : dir_(BackupDir(cacheDir)), identity_(std::move(identity)), path_(std::move(path)), stem_(std::move(stem)) {
  if (stem_.empty()) stem_ = CacheName(identity_);
  file_ = util::JoinPath({dir_, stem_});
}

void Backup::SetPutBackForTesting(CopyFunc copy) {
  util::MutexLock lock(&putBackMu);
  putBackCopy = std::move(copy);
}

bool Backup::Pinned() const { return files.IsPinned(file_); }

bool Backup::ForAnotherFile(const BackupRecord& record) const {
  if (record.path.empty() || record.path == identity_) return false;
  const std::string there = SlotPathOf(stem_, record);
  // Another spelling of this very file (a bind mount of its folder) is not another file.
  return !there.empty() && FileKey(there) != FileKey(identity_);
}
bool Backup::HoldsRecord() const {
  BackupRecord ignored;
  return files.Held(file_, &ignored);
}

bool Backup::HeldRecord(BackupRecord* record) const { return files.Held(file_, record); }

bool IsOriginalUnavailable(const util::Error& err) {
  return err && err.Message().compare(0, kErrOriginalUnavailable.size(), kErrOriginalUnavailable) == 0;
}

bool Backup::retryHeld(BackupRecord* held) const {
  BackupRecord record;
  if (!files.Held(file_, &record)) return false;
  if (WriteRecord(RecordPathOf(file_), record).IsOk()) {
    files.Release(file_);
    log.Info("record of {} written at last", path_);
    return false;
  }
  *held = record;
  return true;
}

util::Error Backup::writeAfterChange(const BackupRecord& record) {
  // The file at the path has changed already: a record left saying what
  // was there before would be a lie. A passing failure (a full disk that a
  // cleanup frees) is met by trying again; a lasting one by holding the
  // record in memory, where every later call on the slot writes it, while
  // the one on disk still lets a restart tell from the hashes what is there.
  util::Error err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    err = WriteRecord(RecordPathOf(file_), record);
    if (err.IsOk()) {
      files.Release(file_);
      return err;
    }
  }
  files.Hold(file_, record);
  log.Error("record of {} not written: {}; it is kept in memory until it can be, and the backup {} is kept as it is",
            path_, err, file_);
  return err;
}

bool Backup::pathIsOutput(const struct stat& st, const BackupRecord& record) const {
  // Whatever its link count: the other names of a hard-linked output (a
  // snapshot tool's link tree) are never written through, since every write
  // to the path replaces its name by a rename.
  return !record.sha256.empty() && isRecordedOutput(path_, st, record);
}

Backup::Found Backup::Look(BackupRecord* record) const {
  if (!retryHeld(record) && ReadRecord(RecordPathOf(file_), record) != RecordRead::kOk) return Found::kNone;
  if (isUnfinished(*record)) return Found::kUnfinished;
  if (record->state != RecordState::kCompressed) return Found::kOther;
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && pathIsOutput(st, *record) ? Found::kOutput : Found::kOther;
}

util::Error Backup::CheckBackup(const BackupRecord& record, bool hash) const {
  const std::string why = std::string(kErrOriginalUnavailable);
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0) {
    if (errno == ENOENT) return util::Error(why + "its backup " + file_ + " is missing");
    return util::Error(why + util::SysError("stat", file_, errno).Message());
  }
  if (!S_ISREG(st.st_mode)) return util::Error(why + "its backup " + file_ + " is not a regular file");
  if (st.st_size != record.size) {
    return util::Error(why + fmt::format("its backup {} holds {} bytes where its record says {}", file_,
                                         static_cast<int64_t>(st.st_size), record.size));
  }
  if (hash && !record.originalSha256.empty()) {
    std::string sha256;
    if (util::Error err = Sha256File(file_, &sha256)) return util::Error(why + err.Message());
    if (sha256 != record.originalSha256) {
      return util::Error(why + "its backup " + file_ + " does not hold the original its record describes (SHA-256 " +
                         sha256 + ", recorded " + record.originalSha256 + ")");
    }
  }
  return util::Error::Ok();
}

void Backup::backToCompressed(BackupRecord* record) {
  struct stat st {};
  if (record->state == RecordState::kCompressed || ::lstat(path_.c_str(), &st) != 0 || !pathIsOutput(st, *record)) {
    return;
  }
  BackupRecord back = *record;
  back.state = RecordState::kCompressed;
  if (util::Error err = WriteRecord(RecordPathOf(file_), back)) {
    // It says restoring still: the next look tells the output by its hash.
    log.Warning("record of {}: {}", path_, err);
    return;
  }
  *record = back;
}

util::Error Backup::putBack(BackupRecord* record, const char* crashPoint, bool checked, const struct stat* expected) {
  if (!checked) {
    if (util::Error bad = CheckBackup(*record, true)) {
      backToCompressed(record);
      log.Error("original of {} not put back: {}; the file at the path is kept as it is", path_, bad);
      return bad;
    }
  }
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
  // A file with other names (hard links) is never rewritten in place: that
  // would write the original through every name, a snapshot's too.
  struct stat now {};
  const bool linked = ::lstat(path_.c_str(), &now) == 0 && now.st_nlink > 1;
  std::vector<std::string> warnings;
  util::Error err = copy ? copy(file_, path_)
                         : util::ReplaceFileDurably(file_, path_, record->mode, &record->mtimeNs,
                                                    recorded.IsOk() && !linked, &record->attrs, &warnings, expected);
  for (const std::string& w : warnings) log.Warning("restore of {}: {}", path_, w);
  if (err) {
    // As a rule it failed before its rename: the output is at the path still,
    // and the record says so again, so the next restore keeps an edit.
    backToCompressed(record);
    return err;
  }
  record->state = RecordState::kRestored;
  (void)writeAfterChange(*record);  // logged there; the slot stays pinned until it is written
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
  // (the backup holds the original). A put-back cut short between the
  // exchange and swapping back, over a version saved just before it, leaves
  // that version there and the result at the path: it goes back to its name.
  // Anything else there is left alone.
  if (dirFd.Valid() && !record->putBackName.empty() && !record->sha256.empty()) {
    const std::string temp = util::JoinPath({dir, record->putBackName});
    struct stat tst {}, pst {};
    if (::fstatat(dirFd.Get(), record->putBackName.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(tst.st_mode)) {
      if (isRecordedOutput(temp, tst, *record) || isBackupContent(temp)) {
        if (::unlinkat(dirFd.Get(), record->putBackName.c_str(), 0) == 0) {
          (void)::fsync(dirFd.Get());
        } else {
          log.Warning("temporary file {} of an interrupted compression not removed: {}", temp, std::strerror(errno));
        }
      } else if (::fstatat(dirFd.Get(), name.c_str(), &pst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(pst.st_mode) &&
                 pathIsOutput(pst, *record)) {
        if (::renameat(dirFd.Get(), record->putBackName.c_str(), dirFd.Get(), name.c_str()) != 0) {
          return util::SysError("rename", temp, errno);
        }
        (void)::fsync(dirFd.Get());
        log.Warning("{} had been saved again just as its compressed version was put in place: the saved version is "
                    "back at its path",
                    path_);
        return markChanged(record);
      }
    }
  }
  struct stat st {};
  const bool exists =
      dirFd.Valid() && ::fstatat(dirFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  if (exists && pathIsOutput(st, *record)) {
    // The result was put in place before the record said so: the job had
    // done its work, and only its record is missing.
    BackupRecord done = *record;
    done.state = RecordState::kCompressed;
    done.outputIno = st.st_ino;  // the output, as its hash said
    done.outputMtimeNs = util::MtimeNs(st);
    if (done.compressedAtNs == 0) done.compressedAtNs = nowNs();
    (void)writeAfterChange(done);  // logged there; held until it is written
    *record = done;
    log.Warning("compression of {} had been interrupted once its result was in place: recorded as compressed", path_);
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

util::Error Backup::resume(BackupRecord* record) {
  struct stat st {};
  const bool exists = ::lstat(path_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return util::SysError("stat", path_, errno);
  const bool older = record->state == RecordState::kCompressing;  // tools ran on the file itself
  // What may be written over: the service's own output; nothing; after a
  // restore, what its copy back left when rewriting the file in place.
  bool ours = !exists || (S_ISREG(st.st_mode) && pathIsOutput(st, *record));
  if (!ours && exists && S_ISREG(st.st_mode) && sameContent(path_, file_)) {
    record->state = RecordState::kRestored;
    if (util::Error err = WriteRecord(RecordPathOf(file_), *record)) return err;
    log.Warning("{} of {} had been interrupted; the original was at its path already", older ? "compression" : "restore",
                path_);
    return util::Error::Ok();
  }
  if (!ours && exists && S_ISREG(st.st_mode) && !older && isPrefixOf(path_, st.st_size, file_)) ours = true;
  if (!ours && !older) return markChanged(record, false);
  if (util::Error bad = CheckBackup(*record, true)) {
    backToCompressed(record);
    log.Error("original of {} not put back: {}; the file at the path is kept as it is", path_, bad);
    return bad;
  }
  if (!ours) {
    // An older version's tools rewrote the file in place, and no hash tells
    // their output from a save of the user's: what lies there is kept.
    if (!S_ISREG(st.st_mode)) return markChanged(record, false);
    if (util::Error err = keepEdit(st)) return err;
  }
  if (util::Error err = putBack(record, nullptr, true)) return err;
  log.Warning("original of {} put back from {}: its compression or restore had been interrupted", path_, file_);
  return util::Error::Ok();
}

util::Error Backup::markChanged(BackupRecord* record, bool during) {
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
  if (during) {
    log.Warning("{} was changed while it was compressed: its new version is left as it is and the result dropped; "
                "the version before is kept as {}",
                path_, kept.empty() ? file_ : kept);
  } else {
    log.Warning("{} holds neither the service's output nor the original after interrupted work: it is left as it "
                "is, and the original is kept as {}",
                path_, kept.empty() ? file_ : kept);
  }
  return util::Error::Ok();
}

util::Error Backup::Recover(BackupRecord* record) {
  BackupRecord held;
  if (retryHeld(&held)) *record = held;
  if (!isUnfinished(*record)) return util::Error::Ok();  // settled meanwhile
  // With a put-back name the tools ran on a private copy: the file at the
  // path is the original, the result, or a new version of the user's.
  util::Error err = record->state == RecordState::kCompressing && !record->putBackName.empty() ? settle(record)
                                                                                                : resume(record);
  if (err) {
    if (isUnfinished(*record)) files.Pin(file_);
    if (!IsOriginalUnavailable(err)) {
      log.Error("original of {} not put back from {} yet: {}; it is served from the backup and put back by the "
                "next restore",
                path_, file_, err);
    }
    return err;
  }
  if (!files.Held(file_, &held)) files.Unpin(file_);  // the backup may be replaced again
  return util::Error::Ok();
}

util::Error Backup::Begin(const struct stat& original, int fd, BackupRecord* out) {
  if (util::Error err = util::MkdirAll(dir_, util::kPrivateDirMode)) return err;
  BackupRecord current;
  const bool held = retryHeld(&current);
  if (files.IsPinned(file_)) return util::Error(std::string(kErrBackupPinned) + file_);
  const RecordRead read = held ? RecordRead::kOk : ReadRecord(RecordPathOf(file_), &current);
  if (read == RecordRead::kOk && isUnfinished(current)) {
    return util::Error(std::string(kErrRecoveryPending) + file_);
  }
  if (read == RecordRead::kOk && ForAnotherFile(current)) {
    // The file this slot was named after was moved away, and the slot with
    // it: its backup is that file's original, never this one's to replace.
    return util::Error("the backup " + file_ + " holds the original of " + SlotPathOf(stem_, current) +
                       ", moved there from this path");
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
  // What the backup holds, by which a later put-back knows it intact.
  std::string originalSha256;
  if (util::Error err = Sha256File(file_, &originalSha256)) return err;

  // From here a crash before the compression is recorded as finished is
  // settled at the next start by looking at what lies at the path.
  BackupRecord record;
  record.state = RecordState::kCompressing;
  record.size = original.st_size;
  record.originalSha256 = std::move(originalSha256);
  record.mtimeNs = util::MtimeNs(original);
  record.mode = original.st_mode & 07777;
  record.attrs.gid = original.st_gid;
  record.settings = out->settings;  // what the caller runs the tools with
  std::vector<std::string> warnings;
  if (util::Error err = util::ReadXAttrs(fd, path_, &record.attrs.xattrs, &warnings)) {
    warnings.push_back("extended attributes not kept: " + err.Message());
  }
  for (const std::string& w : warnings) log.Warning("backup of {}: {}", path_, w);
  record.putBackName = newPutBackName();
  // A digest name does not say whose backup this is, nor does the name of a
  // moved file's slot; start-up recovery and the output index read it here.
  if (stem_[0] == kDigestMarker || stem_ != CacheName(identity_)) record.path = identity_;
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
  done.compressedAtNs = nowNs();
  *record = done;  // what the file at the path is now, written or held
  addOutput(dir_, size, done.sha256, stem_);
  return writeAfterChange(done);
}

util::Error Backup::MovedHere(BackupRecord* record) {
  BackupRecord moved = *record;
  moved.path = identity_;
  if (util::Error err = WriteRecord(RecordPathOf(file_), moved)) return err;
  *record = moved;
  return util::Error::Ok();
}

util::Error Backup::GiveUpPath(const std::string& by, const std::string& sha256) {
  BackupRecord record, held;
  // A record held in memory is left to the call that writes it: the listing
  // then tells the path's slots apart by what lies there.
  if (retryHeld(&held) || ReadRecord(RecordPathOf(file_), &record) != RecordRead::kOk) return util::Error::Ok();
  if (record.state != RecordState::kCompressed || record.sha256 == sha256 || ForAnotherFile(record)) {
    return util::Error::Ok();
  }
  BackupRecord changed = record;
  changed.state = RecordState::kChanged;
  if (util::Error err = WriteRecord(RecordPathOf(file_), changed)) return err;
  std::string kept;
  if (util::Error err = keepGeneration(file_, path_, &kept, true)) {
    log.Warning("backup {} of the file {} replaced not kept as a generation yet: {}", file_, path_, err);
  }
  log.Warning("{} is now the compressed {} moved over the compressed file there; that file's original is kept as {}",
              path_, by, kept.empty() ? file_ : kept);
  return util::Error::Ok();
}

util::Error Backup::CopyOf(const Backup& from, const BackupRecord& fromRecord, BackupRecord* out) {
  if (util::Error err = util::MkdirAll(dir_, util::kPrivateDirMode)) return err;
  BackupRecord current;
  const bool held = retryHeld(&current);
  if (files.IsPinned(file_)) return util::Error(std::string(kErrBackupPinned) + file_);
  const RecordRead read = held ? RecordRead::kOk : ReadRecord(RecordPathOf(file_), &current);
  if (read == RecordRead::kOk && isUnfinished(current)) return util::Error(std::string(kErrRecoveryPending) + file_);
  if (read == RecordRead::kOk && ForAnotherFile(current)) {
    // As in Begin: the slot went with the file moved away from this path,
    // and its backup is that file's original.
    return util::Error("the backup " + file_ + " holds the original of " + SlotPathOf(stem_, current) +
                       ", moved there from this path");
  }
  // Checked before anything here changes, and the copy again after: the
  // other slot's backup may be replaced meanwhile (its file compressed anew).
  if (util::Error bad = from.CheckBackup(fromRecord, false)) return bad;
  struct stat st {};
  if (::lstat(file_.c_str(), &st) == 0 && !sameContent(from.File(), file_)) {
    if (util::Error err = keepGeneration(file_, path_)) return err;
  }
  const std::string temp = util::TempNameIn(dir_);
  if (util::Error err = util::CopyFileDurably(from.File(), util::TempNameIn(dir_), temp, nullptr,
                                              util::kPrivateFileMode)) {
    return err;
  }
  std::string sha256;
  util::Error err = Sha256File(temp, &sha256);
  if (!err && !fromRecord.originalSha256.empty() && sha256 != fromRecord.originalSha256) {
    err = util::Error(std::string(kErrOriginalUnavailable) + "the backup " + from.File() +
                      " changed while it was copied");
  }
  if (!err && ::rename(temp.c_str(), file_.c_str()) != 0) err = util::SysError("rename", file_, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  (void)util::SyncPath(dir_);
  BackupRecord record = fromRecord;
  record.state = RecordState::kCompressed;
  record.originalSha256 = sha256;
  record.putBackName = newPutBackName();
  record.path = stem_[0] == kDigestMarker || stem_ != CacheName(identity_) ? identity_ : std::string();
  if (util::Error e = WriteRecord(RecordPathOf(file_), record)) return e;
  addOutput(dir_, record.compressedSize, record.sha256, stem_);
  *out = record;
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
  BackupRecord held;
  if (retryHeld(&held)) *record = held;
  // Never from a backup that is not what its record says.
  if (util::Error bad = CheckBackup(*record, true)) {
    backToCompressed(record);
    log.Error("original of {} not put back: {}; the file at the path is kept as it is", path_, bad);
    return bad;
  }
  // Only over the compressed file the service left, or the original: what
  // the user made of it since is kept first. (A compressing record means the
  // tools' output of an older version lies there, which is nobody's work.)
  // And only over the file looked at here: one saved while the original is
  // copied back is looked at again, so it is kept as well. A few tries, for
  // a file that is being written to all along.
  util::Error err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    const bool exists = ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (exists && (record->state == RecordState::kCompressed || record->state == RecordState::kRestoring) &&
        !pathIsOutput(st, *record) && !sameContent(path_, file_)) {
      if (util::Error e = keepEdit(st)) return e;
    }
    err = putBack(record, "restore", true, exists ? &st : nullptr);
    if (!err.Message().starts_with(util::kErrChangedMeanwhile)) break;
    log.Warning("restore of {}: the file was saved again while its original was copied back; looking again", path_);
  }
  if (err) return err;
  if (!files.Held(file_, &held)) files.Unpin(file_);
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
  if (record != nullptr && !record->path.empty()) {
    // A digest name's, or a moved file's: the cache folder is the service's
    // own (private, checked at start-up), so its records say where they are.
    path = record->path;
  } else if (IdentityOfCacheName(stem, &path)) {
    if (CacheName(path) != stem) return "";  // a long path has a digest name instead
  } else {
    return "";
  }
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return "";
  return path;
}

}  // namespace

std::string SlotPathOf(const std::string& stem, const BackupRecord& record) { return pathOfStem(stem, &record); }

namespace {

// One cache directory's index of outputs. Its lock is a leaf lock: taken
// under any task lock, and nothing is called out of the index while it is
// held. The build reads the records without any file lock: a record is only
// ever replaced whole, and every entry is checked against the slot's record
// before it is trusted.
struct OutputIndex {
  util::Mutex mu;
  util::CondVar built{&mu};
  bool started GUARDED_BY(mu) = false;
  bool ready GUARDED_BY(mu) = false;
  // size -> SHA-256 -> the cache names of the slots that recorded that output
  std::unordered_map<int64_t, std::unordered_map<std::string, std::unordered_set<std::string>>> bySize
      GUARDED_BY(mu);

  void add(int64_t size, const std::string& sha256, const std::string& stem) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    bySize[size][sha256].insert(stem);
  }
};

util::Mutex indexesMu;  // a leaf lock: guards the map only
std::unordered_map<std::string, std::shared_ptr<OutputIndex>> indexes GUARDED_BY(indexesMu);  // by backup folder

std::shared_ptr<OutputIndex> indexOf(const std::string& backupDir) {
  util::MutexLock lock(&indexesMu);
  auto& index = indexes[backupDir];
  if (!index) index = std::make_shared<OutputIndex>();
  return index;
}

void readRecords(const std::string& dir, const std::vector<std::string>& stems, std::vector<BackupRecord>* records,
                 std::vector<char>* ok);

void buildIndex(const std::string& backupDir, OutputIndex* index) {
  const std::vector<std::string> stems = backupStems(backupDir);
  std::vector<BackupRecord> records;
  std::vector<char> ok;
  readRecords(backupDir, stems, &records, &ok);
  util::MutexLock lock(&index->mu);
  for (size_t i = 0; i < stems.size(); ++i) {
    if (ok[i] && records[i].state == RecordState::kCompressed && !records[i].sha256.empty()) {
      index->add(records[i].compressedSize, records[i].sha256, stems[i]);
    }
  }
  index->ready = true;
  index->built.SignalAll();
}

// The index of `backupDir`, built: by this call when nobody started it.
std::shared_ptr<OutputIndex> builtIndex(const std::string& backupDir) {
  std::shared_ptr<OutputIndex> index = indexOf(backupDir);
  bool build = false;
  {
    util::MutexLock lock(&index->mu);
    if (!index->started) build = index->started = true;
  }
  if (build) buildIndex(backupDir, index.get());
  util::MutexLock lock(&index->mu);
  while (!index->ready) index->built.Wait();
  return index;
}

}  // namespace

void addOutput(const std::string& backupDir, int64_t size, const std::string& sha256, const std::string& stem) {
  if (sha256.empty()) return;
  std::shared_ptr<OutputIndex> index = indexOf(backupDir);
  util::MutexLock lock(&index->mu);
  // Also before the build is done: the build adds what it reads to this.
  index->add(size, sha256, stem);
}

bool OutputIndexHasSize(const std::string& cacheDir, int64_t size) {
  std::shared_ptr<OutputIndex> index = builtIndex(BackupDir(cacheDir));
  util::MutexLock lock(&index->mu);
  return index->bySize.count(size) != 0;
}

std::vector<std::string> OutputSlots(const std::string& cacheDir, int64_t size, const std::string& sha256) {
  std::shared_ptr<OutputIndex> index = builtIndex(BackupDir(cacheDir));
  util::MutexLock lock(&index->mu);
  std::vector<std::string> stems;
  auto it = index->bySize.find(size);
  if (it == index->bySize.end()) return stems;
  auto same = it->second.find(sha256);
  if (same == it->second.end()) return stems;
  stems.assign(same->second.begin(), same->second.end());
  std::sort(stems.begin(), stems.end());  // the same order on every run
  return stems;
}

namespace {

// Reads the records of `stems` in `dir`, on a few threads: a cache of a
// hundred thousand records is read in a fraction of a second when its
// folder is in the page cache. ok[i] says whether records[i] was read.
void readRecords(const std::string& dir, const std::vector<std::string>& stems, std::vector<BackupRecord>* records,
                 std::vector<char>* ok) {
  records->assign(stems.size(), BackupRecord{});
  ok->assign(stems.size(), 0);
  constexpr size_t kPerThread = 4096;
  const size_t threads =
      std::min<size_t>({std::max(1u, util::Processors()), 8, (stems.size() + kPerThread - 1) / kPerThread});
  auto read = [&](size_t first, size_t step) {
    for (size_t i = first; i < stems.size(); i += step) {
      (*ok)[i] = ReadRecord(RecordPathOf(util::JoinPath({dir, stems[i]})), &(*records)[i]) == RecordRead::kOk;
    }
  };
  if (threads <= 1) {
    read(0, 1);
    return;
  }
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(read, t, threads);
  read(0, threads);
  for (std::thread& t : pool) t.join();
}

}  // namespace

void RecoverInterrupted(const std::string& cacheDir) {
  const std::string dir = BackupDir(cacheDir);
  const std::vector<std::string> stems = backupStems(dir);
  std::vector<BackupRecord> records;
  std::vector<char> ok;
  readRecords(dir, stems, &records, &ok);
  // The index of outputs is made from the same reading, so that it is
  // complete when the service starts serving.
  std::shared_ptr<OutputIndex> index = indexOf(dir);
  bool fill = false;
  {
    util::MutexLock lock(&index->mu);
    if (!index->started) fill = index->started = true;
  }
  std::vector<std::pair<int64_t, std::pair<std::string, std::string>>> outputs;
  for (size_t i = 0; i < stems.size(); ++i) {
    if (!ok[i]) continue;
    const std::string& stem = stems[i];
    BackupRecord& record = records[i];
    if (isUnfinished(record)) {
      const std::string path = pathOfStem(stem, &record);
      if (path.empty()) continue;
      FileLock fileLock(FileKey(path));
      Backup slot(cacheDir, path, path, stem);
      if (slot.Look(&record) == Backup::Found::kUnfinished) (void)slot.Recover(&record);  // read again under the lock
    }
    if (record.state == RecordState::kCompressed && !record.sha256.empty()) {
      outputs.push_back({record.compressedSize, {std::move(record.sha256), stem}});
    }
  }
  if (!fill) return;
  util::MutexLock lock(&index->mu);
  for (auto& [size, entry] : outputs) index->add(size, entry.first, entry.second);
  index->ready = true;
  index->built.SignalAll();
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
