#include "app/task/image_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <unordered_set>
#include <vector>

#include "app/task/log.h"
#include "app/task/work_copy.h"
#include "app/util/base64.h"
#include "app/util/crash.h"
#include "app/util/file.h"
#include "app/util/img/compress.h"
#include "app/util/img/format.h"
#include "app/util/img/location.h"
#include "app/util/img/png_meta.h"
#include "app/util/img/thumbnail.h"
#include "app/util/path.h"
#include "app/util/put_back.h"

namespace task {
namespace {

std::atomic<int64_t> _uuid{0};

}  // namespace

TaskImage::TaskImage(std::string id, std::string path, std::string identity, std::string key, std::string stem,
                     int64_t size, std::shared_ptr<const Dirs> dirs)
    : ID(std::move(id)),
      Path(std::move(path)),
      OriginalSize(size),
      Identity(std::move(identity)),
      Key(key.empty() ? FileKey(Identity) : std::move(key)),
      Stem(std::move(stem)),
      dirs_(std::move(dirs)),
      originalSize_(size) {}

std::shared_ptr<TaskImage> TaskImage::newImage(std::string path, std::string identity, std::string key,
                                               std::string stem, int64_t size, std::shared_ptr<const Dirs> dirs) {
  int64_t id = _uuid.fetch_add(1) + 1;
  return std::shared_ptr<TaskImage>(new TaskImage(std::to_string(id), std::move(path), std::move(identity),
                                                  std::move(key), std::move(stem), size, std::move(dirs)));
}

std::shared_ptr<TaskImage> TaskImage::NewTaskImage(std::string path, int64_t size, std::shared_ptr<const Dirs> dirs) {
  std::string identity = util::CleanPath(path);
  return newImage(std::move(path), std::move(identity), "", "", size, std::move(dirs));
}

std::string TaskImage::OriginalUnavailable() const {
  util::MutexLock lock(&reasonMu_);
  return unavailable_;
}

void TaskImage::setUnavailable(std::string reason) {
  util::MutexLock lock(&reasonMu_);
  unavailable_ = std::move(reason);
}

Settings TaskImage::QueuedSettings() const {
  util::MutexLock lock(&settingsMu_);
  return queued_;
}

void TaskImage::SetQueuedSettings(const Settings& s) {
  util::MutexLock lock(&settingsMu_);
  queued_ = s;
}

Settings TaskImage::MadeWith() const {
  util::MutexLock lock(&settingsMu_);
  return madeWith_;
}

void TaskImage::setMadeWith(const Settings& s) {
  util::MutexLock lock(&settingsMu_);
  madeWith_ = s;
}

void TaskImage::adopt(const BackupRecord& record, int64_t size, std::string unavailable) {
  mu_.AssertHeld();
  setUnavailable(std::move(unavailable));
  setMadeWith(record.settings);
  record_ = record;
  if (record.size > 0) originalSize_.store(record.size);
  compressedSize_.store(size);
  needsRecovery_.store(record.state != RecordState::kCompressed);
  isCompressed.store(true);
}

void TaskImage::markOriginal() {
  mu_.AssertHeld();
  setUnavailable("");
  needsRecovery_.store(false);
  isCompressed.store(false);
  compressedSize_.store(0);
}

void TaskImage::adoptFileAsIs(const BackupRecord& record) {
  mu_.AssertHeld();
  struct stat st {};
  adopt(record, ::lstat(Path.c_str(), &st) == 0 ? st.st_size : 0);
}

util::Error TaskImage::recover(BackupRecord record) {
  mu_.AssertHeld();
  if (util::Error err = slot().Recover(&record)) {
    if (IsOriginalUnavailable(err)) {
      // The service's output is at the path and stays: compressed, with no
      // original to put back.
      record.state = RecordState::kCompressed;
      struct stat st {};
      adopt(record, ::lstat(Path.c_str(), &st) == 0 ? st.st_size : record.compressedSize, err.Message());
      return err;
    }
    // The file at the path is not the original: the backup is, so the image
    // is listed as compressed and its original served from there.
    adoptFileAsIs(record);
    return err;
  }
  if (record.state == RecordState::kCompressed) {
    // An interrupted compression whose result was in place: it is done.
    adopt(record, record.compressedSize);
    return util::Error::Ok();
  }
  markOriginal();
  return util::Error::Ok();
}

std::string TaskImage::OriginalImagePath() const { return isCompressed.load() ? slot().File() : Path; }

std::string TaskImage::CompressedImagePath() const { return isCompressed.load() ? Path : std::string(); }

util::Error TaskImage::abandon(util::Error cause) {
  mu_.AssertHeld();
  (void)slot().Abandon(&record_);  // logged there; the next look settles it
  return cause;
}

util::Error TaskImage::runChain(const std::string& format, const std::string& copy, const Settings& settings) {
  mu_.AssertHeld();
  const std::string& binDir = dirs_->BinDir;
  if (format == "jpg") {
    // Lossless: the same coefficients, packed better; every marker stays.
    if (settings.lossless) return img::Jpegtran(binDir, copy);
    return img::Cjpeg(binDir, copy, settings.jpegQuality);
  }
  std::vector<uint8_t> content;
  if (util::Error err = util::ReadFile(copy, &content)) return err;
  // Lossless: no palette reduction; the re-packer that keeps every chunk.
  if (settings.lossless) return img::Advdef(binDir, copy);
  if (util::Error err = img::Pngquant(binDir, copy, settings.pngQualityMin, settings.pngQualityMax)) return err;
  util::CrashPoint("between-tools");
  if (img::PNGExistColorProfile(content)) return img::Advdef(binDir, copy);
  return img::Advpng(binDir, copy);
}

util::Error TaskImage::putInPlace(int dirFd, int held, const struct stat& backed, const std::string& copy,
                                  int64_t size, bool keepDates) {
  mu_.AssertHeld();
  Backup backup = slot();
  util::PutBackRequest request;
  request.dirFd = dirFd;
  request.dirPath = util::DirName(Identity);  // as Compress opened it
  request.name = util::BaseName(Identity);
  request.heldFd = held;
  request.backed = backed;
  request.source = copy;
  request.mode = record_.mode;
  request.attrs = record_.attrs;
  if (keepDates) request.mtimeNs = util::MtimeNs(backed);
  util::PutBackOutcome outcome = util::PutBackOutcome::kNameTaken;
  util::Error err;
  std::vector<std::string> warnings;
  // The put-back name is a random one: taken only if someone lists the
  // folder and races us, so a few tries are plenty.
  for (int attempt = 0; attempt < 4 && outcome == util::PutBackOutcome::kNameTaken; ++attempt) {
    if (attempt > 0) {
      if (util::Error e = backup.NewPutBackName(&record_)) return abandon(std::move(e));
    }
    request.tempName = record_.putBackName;
    outcome = util::PutInPlaceIfUnchanged(request, &warnings, &err);
  }
  for (const std::string& w : warnings) log.Warning("compress of {}: {}", Path, w);
  switch (outcome) {
    case util::PutBackOutcome::kPlaced: {
      util::CrashPoint("put-back-done");
      // What now lies at the name, so that a listing can tell it is still
      // the output by its status alone. Only a file of the result's size
      // with one name counts: a save in the moment since is not recorded.
      struct stat placed {};
      if (::fstatat(dirFd, request.name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(placed.st_mode) &&
          placed.st_size == size && placed.st_nlink == 1) {
        record_.outputIno = placed.st_ino;
        record_.outputMtimeNs = util::MtimeNs(placed);
      }
      break;
    }
    case util::PutBackOutcome::kChanged:
      (void)backup.Changed(&record_);  // says so in a WARNING
      return util::Error(kErrFileChanged);
    case util::PutBackOutcome::kNameTaken:
    case util::PutBackOutcome::kUntouched:
      return abandon(std::move(err));
    case util::PutBackOutcome::kUnsettled:
      // The record still says compressing, with the result's hash: every
      // later look settles the slot by what lies at the path.
      log.Error("compress of {}: {}", Path, err);
      return err;
  }
  // Recorded with its hash, so a later run knows this file for the
  // compressed one and never backs it up as an original.
  // A write that fails is held in memory and logged there: the result is in
  // place, so the job is done, and a restart tells it by its hash.
  (void)backup.Finish(&record_, size, record_.sha256);
  return util::Error::Ok();
}

util::Error TaskImage::Compress(const Settings& settings) {
  util::MutexLock lock(&mu_);
  if (isCompressed.load() && !needsRecovery_.load()) return util::Error(kErrAlreadyCompressed);
  FileLock fileLock(Key);

  // Another image of this file may have compressed it meanwhile (one removed
  // while its job waited for this lock, say), or a compression or restore
  // was cut short: the record says which, before anything is backed up.
  // Until the original is back, the file at the path is not one.
  {
    BackupRecord record;
    switch (slot().Look(&record)) {
      case Backup::Found::kUnfinished:
        if (util::Error err = recover(record)) return err;
        if (isCompressed.load()) return util::Error::Ok();  // its result was in place
        break;
      case Backup::Found::kOutput: {
        util::Error bad = slot().CheckBackup(record, false);
        adopt(record, record.compressedSize, bad ? bad.Message() : "");
        return util::Error::Ok();
      }
      case Backup::Found::kNone:
      case Backup::Found::kOther:
        if (needsRecovery_.load()) {
          // Another image of this file put the original back meanwhile.
          markOriginal();
        }
        break;
    }
  }

  // Everything below goes through the folder and the file as opened here:
  // a link or another file swapped in for either later is never acted on.
  // The folder by its canonical path (the identity's), so that a folder the
  // user reached through a link is still found, and a link swapped in for
  // it since is not followed.
  const std::string dirPath = util::DirName(Identity), name = util::BaseName(Identity);
  util::UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return util::Error(kErrNotSupportedFormat);  // gone: nothing to sniff
    return util::SysError("open", dirPath, errno);
  }
  // The kind of file first, before anything opens it: opening a FIFO named
  // x.png would wait for a writer for ever. A link, a special file or a
  // file with another name (whose other name no put-back would update) is
  // not compressed.
  struct stat st {};
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return util::Error(kErrNotSupportedFormat);
  if (!S_ISREG(st.st_mode)) return util::Error(kErrNotRegularFile);
  util::UniqueFd held(::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!held.Valid()) return util::SysError("open", Path, errno);
  struct stat backed {};
  if (::fstat(held.Get(), &backed) != 0) return util::SysError("stat", Path, errno);
  if (!S_ISREG(backed.st_mode) || backed.st_dev != st.st_dev || backed.st_ino != st.st_ino) {
    return util::Error(kErrNotRegularFile);  // swapped between the two looks
  }
  uint8_t head[4] = {};
  const ssize_t n = ::pread(held.Get(), head, sizeof head, 0);
  const std::string format =
      img::DetectBytesFormat(std::span<const uint8_t>(head, n > 0 ? static_cast<size_t>(n) : 0));
  if (format != "png" && format != "jpg") return util::Error(std::string(kErrNotSupportedFormat) + format);
  if (backed.st_nlink > 1) return util::Error(kErrHardLinked);
  // The result replaces the file by a rename in its folder: a file the user
  // may not write, or a folder nobody may add to, is refused before any
  // work (asked, not opened: opening for writing is an event others watch).
  if (::faccessat(dir.Get(), name.c_str(), W_OK, AT_EACCESS) != 0) {
    // On a read-only file system it is the folder, not the file, that cannot change.
    const int err = errno;
    return util::Error(std::string(err == EROFS ? kErrFolderNotWritable : kErrFileNotWritable) +
                       util::SysError("open", Path, err).Message());
  }
  if (::faccessat(dir.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return util::Error(std::string(kErrFolderNotWritable) + util::SysError("access", dirPath, errno).Message());
  }

  record_.settings = settings;  // Begin records them
  if (util::Error err = slot().Begin(backed, held.Get(), &record_)) return err;
  // What a saving is told against from now on: the file as backed up, which
  // may be another photo than the one included (restored and replaced since).
  originalSize_.store(backed.st_size);
  {
    // The backup must be of one version of the file, not of a save made
    // while it was copied.
    struct stat now {};
    if (::fstat(held.Get(), &now) != 0 || !util::SameFileUnchanged(now, backed)) {
      (void)slot().Changed(&record_);
      return util::Error(kErrFileChanged);
    }
  }

  // The tools run on a copy of the file that passed the checks, in a folder
  // of the job's own: nothing they create, open, rename or follow is in the
  // user's folder.
  WorkCopy work;
  const auto copyStart = std::chrono::steady_clock::now();
  if (util::Error err = work.Make(dirs_->CacheDir, held.Get(), Path, format)) return abandon(std::move(err));
  const auto copied = std::chrono::steady_clock::now();
  if (util::Error err = runChain(format, work.File(), settings)) return abandon(std::move(err));

  // A tool that left a link or a second name in place of the copy would
  // have the size, the hash and the put-back read another file.
  struct stat out {};
  if (::lstat(work.File().c_str(), &out) != 0) return abandon(util::SysError("lstat", work.File(), errno));
  if (!S_ISREG(out.st_mode) || out.st_nlink != 1) return abandon(util::Error(kErrReplacedByTool));
  if (settings.stripLocation) {
    // On the job's own copy, after the tools: what they kept of the
    // metadata loses its location, and nothing else.
    if (util::Error err = img::StripLocation(work.File())) return abandon(std::move(err));
    if (::lstat(work.File().c_str(), &out) != 0) return abandon(util::SysError("lstat", work.File(), errno));
    if (!S_ISREG(out.st_mode) || out.st_nlink != 1) return abandon(util::Error(kErrReplacedByTool));
  }
  compressedSize_.store(out.st_size);
  if (out.st_size == 0) return abandon(util::Error(kErrEmptyResult));
  // Against what was backed up, the file as it is now: never a larger file in
  // its place, whatever its size was when it was included.
  WorkCopy plain;  // the original without its location, when that is what goes in place
  const std::string* result = &work.File();
  if (out.st_size >= backed.st_size) {
    // Asked to remove the location, the person gets a file without it even
    // when the tools could not make it smaller: the original, stripped (the
    // backup keeps it whole).
    bool removed = false;
    if (settings.stripLocation) {
      if (util::Error err = plain.Make(dirs_->CacheDir, held.Get(), Path, format)) return abandon(std::move(err));
      if (util::Error err = img::StripLocation(plain.File(), &removed)) return abandon(std::move(err));
    }
    if (!removed) return abandon(util::Error(kErrCompressLarger));
    if (::lstat(plain.File().c_str(), &out) != 0) return abandon(util::SysError("lstat", plain.File(), errno));
    if (!S_ISREG(out.st_mode) || out.st_nlink != 1) return abandon(util::Error(kErrReplacedByTool));
    if (out.st_size == 0) return abandon(util::Error(kErrEmptyResult));
    compressedSize_.store(out.st_size);
    result = &plain.File();
  }

  // Before anything touches the user's folder the record knows the result,
  // so a crash at any point tells it from the original and from a new
  // version of the user's.
  std::string sha256;
  if (util::Error err = Sha256File(*result, &sha256)) return abandon(std::move(err));
  if (util::Error err = slot().Ready(&record_, out.st_size, std::move(sha256))) return abandon(std::move(err));
  const auto putStart = std::chrono::steady_clock::now();
  if (util::Error err = putInPlace(dir.Get(), held.Get(), backed, *result, out.st_size, settings.keepDates)) {
    return err;
  }
  // What the private copy costs a job: its making, and the put-back's copy
  // of the result into the user's folder.
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  log.Debug("compress {}: private copy {:.2f} ms, put-back {:.2f} ms", Path, ms(copied - copyStart),
            ms(std::chrono::steady_clock::now() - putStart));
  setMadeWith(settings);
  isCompressed.store(true);
  return util::Error::Ok();
}

namespace {

// True iff `record` says restored and the file at `path`, of `size` bytes,
// is the original it recorded, by SHA-256 (a record of an older version,
// with no hash, never says so: such a file is taken for a new original).
bool isKeptOriginal(const std::string& path, int64_t size, const BackupRecord& record) {
  if (record.state != RecordState::kRestored || record.originalSha256.empty() || record.size != size) return false;
  std::string sha256;
  return !Sha256File(path, &sha256) && sha256 == record.originalSha256;
}

}  // namespace

TaskImage::Standing TaskImage::FileStanding() {
  util::MutexLock lock(&mu_);
  FileLock fileLock(Key);
  const Backup s = slot();
  BackupRecord record;
  const Backup::Found found = s.Look(&record);
  if (found == Backup::Found::kOutput) return Standing::kOutput;
  if (found != Backup::Found::kOther || s.ForAnotherFile(record)) return Standing::kOther;
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Standing::kOther;
  return isKeptOriginal(Path, st.st_size, record) ? Standing::kKeptOriginal : Standing::kOther;
}

util::Error TaskImage::Restore(bool* otherNamesCompressed) {
  util::MutexLock lock(&mu_);
  if (!isCompressed.load()) return util::Error(kErrNotCompressed);
  FileLock fileLock(Key);
  // The record on disk is the truth: another image of this file (one
  // removed and included again) may have restored or compressed it since.
  BackupRecord current;
  Backup backup = slot();
  const Backup::Found found = backup.Look(&current);
  if (found != Backup::Found::kNone && backup.ForAnotherFile(current)) {
    // The compressed file was moved, and its slot went along with it: the
    // original is put back where it lies now, not here.
    const std::string there = SlotPathOf(backup.Stem(), current);
    log.Warning("restore of {}: the compressed file was moved to {}; its original is restored there", Path, there);
    return util::Error(std::string(kErrMovedAway) + there);
  }
  if (const std::string why = OriginalUnavailable();
      !why.empty() && (found == Backup::Found::kNone || current.sha256 != record_.sha256)) {
    // Listed compressed with no original of its own (a copy whose original
    // could not be copied, the output of more than one original): whatever
    // its slot says is of another version, never a reason to take the
    // lossy file at the path for an original.
    return util::Error(why);
  }
  if (found != Backup::Found::kNone) {
    switch (current.state) {
      case RecordState::kCompressing:
        // Settled by what lies at the path; a result found in place is then
        // restored like any other.
        if (util::Error err = recover(current)) return err;
        if (!isCompressed.load()) return util::Error::Ok();
        break;
      case RecordState::kRestoring:
        // Asked for: an edit found there is kept, and the original put back.
        record_ = current;
        break;
      case RecordState::kRestored:
        // The original is back already.
        markOriginal();
        return util::Error::Ok();
      case RecordState::kCompressed:
        record_ = current;
        break;
      case RecordState::kChanged:
        // The file changed during a compression of another image of it
        // and was left as it was: an original.
        markOriginal();
        return util::Error::Ok();
      case RecordState::kKept:
        break;
    }
  }
  struct stat before {};
  const bool linked = ::lstat(Path.c_str(), &before) == 0 && S_ISREG(before.st_mode) && before.st_nlink > 1;
  if (util::Error err = backup.Restore(&record_)) {
    if (IsOriginalUnavailable(err)) setUnavailable(err.Message());
    // A copy back that failed left the output at the path: no longer a
    // recovery to finish, once the record says compressed again.
    if (record_.state == RecordState::kCompressed) needsRecovery_.store(false);
    return err;
  }
  if (linked) {
    // The original replaced this name only (a restore never writes through
    // a file): the file's other names, a snapshot tool's links say, still
    // hold the compressed version.
    log.Warning("restore of {}: the original is back at this name only; the file's {} other name{} keep{} the "
                "compressed version",
                Path, before.st_nlink - 1, before.st_nlink == 2 ? "" : "s", before.st_nlink == 2 ? "s" : "");
    if (otherNamesCompressed != nullptr) *otherNamesCompressed = true;
  }
  markOriginal();
  return util::Error::Ok();
}

namespace {

// The `n`th digest name of a slot for `identity` other than the one named
// after it (which a moved file took along).
std::string digestStem(const std::string& identity, int n) {
  return std::string(1, kDigestMarker) + Sha256Hex(identity + "\n" + std::to_string(n));
}

// The first of those whose record is missing or says it is this path's.
std::string freeStemFor(const std::string& identity, const Dirs& dirs) {
  for (int n = 1;; ++n) {
    const std::string stem = digestStem(identity, n);
    BackupRecord record;
    const RecordRead read = ReadRecord(RecordPathOf(util::JoinPath({BackupDir(dirs.CacheDir), stem})), &record);
    if (read == RecordRead::kMissing || (read == RecordRead::kOk && record.path == identity)) return stem;
  }
}

// The path now holds the output of the slot `taken`, moved there from
// `from`: the other slots that may claim the path (the one named after it,
// and the digest-named ones freeStemFor hands out) give it up, so that one
// original is the path's and the one the moved file replaced is kept as an
// older original. Under the path's file lock.
void giveUpPathOf(const TaskImage::Examined& out, const Dirs& dirs, const std::string& taken, const std::string& from,
                  const std::string& sha256) {
  std::vector<std::string> stems{CacheName(out.identity)};
  for (int n = 1;; ++n) {
    std::string stem = digestStem(out.identity, n);
    BackupRecord ignored;
    if (ReadRecord(RecordPathOf(util::JoinPath({BackupDir(dirs.CacheDir), stem})), &ignored) == RecordRead::kMissing) {
      break;
    }
    stems.push_back(std::move(stem));
  }
  for (const std::string& stem : stems) {
    if (stem == taken) continue;
    if (util::Error err = Backup(dirs.CacheDir, out.identity, out.path, stem).GiveUpPath(from, sha256)) {
      log.Warning("{}: the record of the compressed file it replaced could not say so: {}", out.path, err);
    }
  }
}

// What a slot that recorded the output found at a path is to that path.
enum class Fit {
  kSame,   // its path is this file (another spelling of it, or a move met again)
  kMoved,  // its path no longer holds the output: the file was moved or renamed here
  kCopy,   // its path still holds the output: this is a copy
};

struct Fitting {
  std::string stem;    // the slot
  std::string other;   // its path
  BackupRecord record;
  Fit fit = Fit::kCopy;
};

// How the slot `stem` fits the file out->path, unchanged since `seen`, whose
// content is the output `sha256`; false when it does not (the index was
// behind, or the record cannot be read). Under both files' locks, which the
// caller holds through *locks when true.
bool fitOf(const TaskImage::Examined& out, const Dirs& dirs, const struct stat& seen, const std::string& sha256,
           const std::string& stem, Fitting* f, std::unique_ptr<FileLockPair>* locks, bool* fileChanged) {
  if (ReadRecord(RecordPathOf(util::JoinPath({BackupDir(dirs.CacheDir), stem})), &f->record) != RecordRead::kOk) {
    return false;
  }
  f->stem = stem;
  f->other = SlotPathOf(stem, f->record);
  if (f->other.empty()) return false;
  *locks = std::make_unique<FileLockPair>(out.key, FileKey(f->other));
  // Looked at again under the locks: the file, and the other slot.
  struct stat now {};
  if (::lstat(out.path.c_str(), &now) != 0 || !util::SameFileUnchanged(now, seen)) {
    *fileChanged = true;
    return false;
  }
  const Backup::Found there = Backup(dirs.CacheDir, f->other, f->other, stem).Look(&f->record);
  if (f->record.state != RecordState::kCompressed || f->record.sha256 != sha256 ||
      f->record.compressedSize != out.size) {
    return false;  // restored or compressed anew since
  }
  f->fit = FileKey(f->other) == out.key ? Fit::kSame : there != Backup::Found::kOutput ? Fit::kMoved : Fit::kCopy;
  return true;
}

// Settles what a file without a slot of its own is, when its content is an
// output another slot recorded (see Examine). Leaves *out alone otherwise.
// `ownTaken`: the slot named after this path belongs to a file moved away.
//
// Several slots may have recorded one output (two originals the tools made
// the same bytes of, or copies). The file is the slot's whose path it is,
// else a moved one's (a copy leaves its source where it was, so a slot
// whose path no longer holds the output is the likelier), else a copy. Where
// the slots left to choose from hold different originals nothing tells
// which is this file's: it is listed compressed with no original to put
// back, never taken for an original, and a WARNING names them.
void recogniseOutput(TaskImage::Examined* out, const Dirs& dirs, bool ownTaken) {
  if (!OutputIndexHasSize(dirs.CacheDir, out->size)) return;  // most files: no hash
  struct stat seen {};
  if (::lstat(out->path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_size != out->size) return;
  std::string sha256;
  if (Sha256File(out->path, &sha256)) return;
  const std::string own = CacheName(out->identity);
  // Each slot is looked at under its locks; the one chosen is looked at
  // again under them before anything is written. A slot that changed in
  // between has the choice made again, a few times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<Fitting> fits;
    for (const std::string& stem : OutputSlots(dirs.CacheDir, out->size, sha256)) {
      if (stem == own && !ownTaken) continue;  // looked at already
      Fitting f;
      std::unique_ptr<FileLockPair> locks;
      bool fileChanged = false;
      if (fitOf(*out, dirs, seen, sha256, stem, &f, &locks, &fileChanged)) fits.push_back(std::move(f));
      if (fileChanged) return;
    }
    if (fits.empty()) return;
    const Fit best = std::min_element(fits.begin(), fits.end(), [](const Fitting& a, const Fitting& b) {
                       return a.fit < b.fit;
                     })->fit;
    std::erase_if(fits, [&](const Fitting& f) { return f.fit != best; });
    // Slots of one original (copies of copies) are one answer.
    std::unordered_set<std::string> originals;
    for (const Fitting& f : fits) {
      originals.insert(f.record.originalSha256.empty() ? "slot " + f.stem : f.record.originalSha256);
    }
    if (originals.size() > 1) {
      std::string names;
      for (const Fitting& f : fits) names += (names.empty() ? "" : ", ") + f.other;
      log.Warning("{} is the compressed file of more than one original, kept for {}: which is its own cannot be "
                  "told; it is listed compressed, with no original to put back",
                  out->path, names);
      out->found = Backup::Found::kOutput;
      out->record = fits.front().record;
      out->unavailable = std::string(kErrOriginalUnavailable) + "it is the compressed file of more than one "
                         "original (kept for " + names + "), and which is its own cannot be told";
      return;
    }

    Fitting chosen;
    std::unique_ptr<FileLockPair> locks;
    bool fileChanged = false;
    if (!fitOf(*out, dirs, seen, sha256, fits.front().stem, &chosen, &locks, &fileChanged) || chosen.fit != best ||
        chosen.other != fits.front().other) {
      if (fileChanged) return;
      continue;
    }
    const std::string& stem = chosen.stem;
    const std::string& other = chosen.other;
    BackupRecord record = chosen.record;
    if (chosen.fit == Fit::kSame) {
      // The same file, spelled through another mount of its folder (or a
      // file moved here before, met again): the path is this slot's.
      out->stem = stem;
      giveUpPathOf(*out, dirs, stem, other, sha256);
    } else if (chosen.fit == Fit::kMoved) {
      // Moved or renamed: the slot follows the output, so a restore puts the
      // original here, and the old path's slot is nobody's now.
      Backup moved(dirs.CacheDir, out->identity, out->path, stem);
      if (util::Error err = moved.MovedHere(&record)) {
        log.Warning("{} is the compressed {} moved here, but its record could not say so: {}", out->path, other, err);
      } else {
        log.Info("{} is the compressed {} moved here: its backup {} follows it", out->path, other, moved.File());
        giveUpPathOf(*out, dirs, stem, other, sha256);
      }
      out->stem = stem;
      out->movedFrom = other;
    } else {
      // A copy (or another name) of an output still at its path: each gets
      // its own backup, so both can be restored. Where the slot named after
      // this path went with a file moved away, that slot is that file's:
      // the copy gets a digest-named slot, as a new photo there would.
      Backup from(dirs.CacheDir, other, other, stem);
      Backup mine(dirs.CacheDir, out->identity, out->path, ownTaken ? freeStemFor(out->identity, dirs) : "");
      BackupRecord copied;
      util::Error err = mine.Stem() == stem
                            ? util::Error("the slot named after this path holds the original of " + other)
                            : mine.CopyOf(from, record, &copied);
      if (err) {
        // Never an original: backing it up as one would keep lossy bytes as
        // "the original". Listed compressed, with nothing to put back.
        log.Error("{} is a copy of the compressed {}, but its original could not be copied for it: {}", out->path,
                  other, err);
        out->found = Backup::Found::kOutput;
        out->record = record;
        out->unavailable = IsOriginalUnavailable(err) ? err.Message()
                                                      : std::string(kErrOriginalUnavailable) + err.Message();
        return;
      }
      log.Info("{} is a copy of the compressed {}: its original is kept for it as {}", out->path, other, mine.File());
      record = copied;
      if (ownTaken) out->stem = mine.Stem();
    }
    out->found = Backup::Found::kOutput;
    out->record = record;
    if (util::Error bad = Backup(dirs.CacheDir, out->identity, out->path, out->stem).CheckBackup(record, false)) {
      out->unavailable = bad.Message();
    }
    return;
  }
}

}  // namespace

TaskImage::Examined TaskImage::Examine(std::string path, std::string identity, int64_t size, const Dirs& dirs,
                                      const std::unordered_set<std::string>* recordNames, std::string key,
                                      bool lookForKept) {
  Examined out;
  out.size = size;
  out.path = std::move(path);
  out.identity = std::move(identity);
  out.key = key.empty() ? FileKey(out.identity) : std::move(key);
  Backup slot(dirs.CacheDir, out.identity, out.path);
  // A record this run could not write counts, wherever the one on disk is.
  const bool held = slot.HoldsRecord();
  // Most files have no record: no need to wait for the file's lock to see
  // that. (A record written meanwhile is met again by Compress, under it.)
  bool ownTaken = false;
  const bool listed = held || recordNames == nullptr || recordNames->count(RecordPathOf(slot.Stem())) != 0;
  if (listed && (held || ReadRecord(RecordPathOf(slot.File()), &out.record) != RecordRead::kMissing)) {
    FileLock fileLock(out.key);  // a job of a removed image of this file may still run
    out.found = slot.Look(&out.record);
    if (out.found == Backup::Found::kUnfinished) {
      // A compression or restore was cut short: settled first, by what lies
      // at the path.
      util::Error err = slot.Recover(&out.record);
      struct stat st {};
      if (::lstat(out.path.c_str(), &st) == 0) out.size = st.st_size;
      if (IsOriginalUnavailable(err)) {
        out.found = Backup::Found::kOutput;
        out.record.state = RecordState::kCompressed;
        out.record.compressedSize = out.size;
        out.unavailable = err.Message();
        return out;
      }
      if (err) return out;  // kUnfinished: the original is only in the backup
      out.found = slot.Look(&out.record);
    }
    if (lookForKept && out.found == Backup::Found::kOther && !slot.ForAnotherFile(out.record) &&
        isKeptOriginal(out.path, out.size, out.record)) {
      out.keptOriginal = true;
      return out;
    }
    if (out.found == Backup::Found::kOther) out.found = Backup::Found::kNone;
    ownTaken = slot.ForAnotherFile(out.record);
    if (ownTaken) out.found = Backup::Found::kNone;
    if (out.found == Backup::Found::kOutput) {
      if (util::Error bad = slot.CheckBackup(out.record, false)) {
        log.Error("{} is the compressed file the service left, but {}: it stays compressed, with no original to put "
                  "back",
                  out.path, bad.Message().substr(kErrOriginalUnavailable.size()));
        out.unavailable = bad.Message();
      }
      return out;
    }
  }
  // Not this slot's output: perhaps another's, moved or copied here.
  out.record = BackupRecord{};
  recogniseOutput(&out, dirs, ownTaken);
  if (ownTaken && out.stem.empty()) {
    // A new file where a moved one was (or a copy listed with no original
    // to put back): its slot went with that file, so this one gets a slot
    // of its own under a digest name, and never serves or restores that
    // file's original.
    out.stem = freeStemFor(out.identity, dirs);
  }
  return out;
}

std::shared_ptr<TaskImage> TaskImage::FromExamined(Examined e, std::shared_ptr<const Dirs> dirs) {
  if (e.found == Backup::Found::kNone || e.found == Backup::Found::kOther) {
    return newImage(std::move(e.path), std::move(e.identity), std::move(e.key), std::move(e.stem), e.size,
                    std::move(dirs));
  }
  // The original's size is the record's, whatever lies at the path now.
  auto image = newImage(std::move(e.path), std::move(e.identity), std::move(e.key), std::move(e.stem), e.record.size,
                        std::move(dirs));
  util::MutexLock lock(&image->mu_);
  image->adopt(e.record, e.found == Backup::Found::kOutput ? e.record.compressedSize : e.size,
               std::move(e.unavailable));
  return image;
}

std::shared_ptr<TaskImage> TaskImage::OpenTaskImage(std::string path, std::string identity, int64_t size,
                                                    std::shared_ptr<const Dirs> dirs,
                                                    const std::unordered_set<std::string>* recordNames) {
  Examined e = Examine(std::move(path), std::move(identity), size, *dirs, recordNames);
  return FromExamined(std::move(e), std::move(dirs));
}

util::Error TaskImage::ThumbnailImagePath(std::string* path) {
  util::MutexLock lock(&mu_);
  if (!thumbnailPath.empty()) {
    *path = thumbnailPath;
    return util::Error::Ok();
  }
  std::vector<uint8_t> png;
  {
    FileLock fileLock(Key);  // not while another image of this file rewrites it
    if (util::Error err = img::MakeThumbnailPNG(OriginalImagePath(), &png)) return err;
  }
  const std::string dir = ThumbnailDir(dirs_->CacheDir);
  if (util::Error err = util::MkdirAll(dir, util::kPrivateDirMode)) return err;
  // Named like the backup, by the file's identity. Written to a new file and
  // renamed into place: never through whatever lies at the name.
  const std::string file = util::JoinPath({dir, CacheName(Identity)});
  const std::string temp = util::TempNameIn(dir);
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  if (util::Error err = util::WriteFileDurably(file, bytes, util::kPrivateFileMode, temp)) return err;
  thumbnailPath = file;
  *path = file;
  return util::Error::Ok();
}

}  // namespace task
