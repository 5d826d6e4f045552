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
#include "app/util/img/png_meta.h"
#include "app/util/img/thumbnail.h"
#include "app/util/path.h"
#include "app/util/put_back.h"

namespace task {
namespace {

std::atomic<int64_t> _uuid{0};

}  // namespace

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

std::string TaskImage::OriginalUnavailable() const {
  util::MutexLock lock(&reasonMu_);
  return unavailable_;
}

void TaskImage::setUnavailable(std::string reason) {
  util::MutexLock lock(&reasonMu_);
  unavailable_ = std::move(reason);
}

void TaskImage::adopt(const BackupRecord& record, int64_t size, std::string unavailable) {
  mu_.AssertHeld();
  setUnavailable(std::move(unavailable));
  record_ = record;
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

util::Error TaskImage::runChain(const std::string& format, const std::string& copy) {
  mu_.AssertHeld();
  const std::string& binDir = dirs_->BinDir;
  // Each tool says how much of the chain is left, so that while more tools
  // run than there are processors the longest chains keep one each.
  if (format == "jpg") {
    struct stat st {};
    const uint64_t bytes = ::stat(copy.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return img::Cjpeg(binDir, copy, img::JpegChainCost(bytes));
  }
  std::vector<uint8_t> content;
  if (util::Error err = util::ReadFile(copy, &content)) return err;
  const uint64_t pixels = img::PNGPixels(content);
  if (util::Error err = img::Pngquant(binDir, copy, img::PngChainCost(pixels, content.size(), true))) return err;
  util::CrashPoint("between-tools");
  // The re-packer's work follows the quantised file.
  struct stat st {};
  const uint64_t quantised = ::stat(copy.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : content.size();
  const double cost = img::PngChainCost(pixels, quantised, false);
  if (img::PNGExistColorProfile(content)) return img::Advdef(binDir, copy, cost);
  return img::Advpng(binDir, copy, cost);
}

util::Error TaskImage::putInPlace(int dirFd, int held, const struct stat& backed, const std::string& copy,
                                  int64_t size) {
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

util::Error TaskImage::Compress() {
  util::MutexLock lock(&mu_);
  if (isCompressed.load() && !needsRecovery_.load()) return util::Error(kErrAlreadyCompressed);
  FileLock fileLock(Identity);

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

  if (util::Error err = slot().Begin(backed, held.Get(), &record_)) return err;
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
  if (util::Error err = runChain(format, work.File())) return abandon(std::move(err));

  // A tool that left a link or a second name in place of the copy would
  // have the size, the hash and the put-back read another file.
  struct stat out {};
  if (::lstat(work.File().c_str(), &out) != 0) return abandon(util::SysError("lstat", work.File(), errno));
  if (!S_ISREG(out.st_mode) || out.st_nlink != 1) return abandon(util::Error(kErrReplacedByTool));
  compressedSize_.store(out.st_size);
  if (out.st_size == 0) return abandon(util::Error(kErrEmptyResult));
  // Against the size at inclusion, and against what was backed up, should
  // the file have been saved smaller since: never a larger file in its place.
  if (out.st_size >= std::min<int64_t>(OriginalSize, backed.st_size)) return abandon(util::Error(kErrCompressLarger));

  // Before anything touches the user's folder the record knows the result,
  // so a crash at any point tells it from the original and from a new
  // version of the user's.
  std::string sha256;
  if (util::Error err = Sha256File(work.File(), &sha256)) return abandon(std::move(err));
  if (util::Error err = slot().Ready(&record_, out.st_size, std::move(sha256))) return abandon(std::move(err));
  const auto putStart = std::chrono::steady_clock::now();
  if (util::Error err = putInPlace(dir.Get(), held.Get(), backed, work.File(), out.st_size)) return err;
  // What the private copy costs a job: its making, and the put-back's copy
  // of the result into the user's folder.
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  log.Debug("compress {}: private copy {:.2f} ms, put-back {:.2f} ms", Path, ms(copied - copyStart),
            ms(std::chrono::steady_clock::now() - putStart));
  isCompressed.store(true);
  return util::Error::Ok();
}

util::Error TaskImage::Restore() {
  util::MutexLock lock(&mu_);
  if (!isCompressed.load()) return util::Error(kErrNotCompressed);
  FileLock fileLock(Identity);
  // The record on disk is the truth: another image of this file (one
  // removed and included again) may have restored or compressed it since.
  BackupRecord current;
  Backup backup = slot();
  if (backup.Look(&current) != Backup::Found::kNone) {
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
  if (util::Error err = backup.Restore(&record_)) {
    if (IsOriginalUnavailable(err)) setUnavailable(err.Message());
    // A copy back that failed left the output at the path: no longer a
    // recovery to finish, once the record says compressed again.
    if (record_.state == RecordState::kCompressed) needsRecovery_.store(false);
    return err;
  }
  markOriginal();
  return util::Error::Ok();
}

TaskImage::Examined TaskImage::Examine(std::string path, std::string identity, int64_t size, const Dirs& dirs,
                                      const std::unordered_set<std::string>* recordNames) {
  Examined out;
  out.size = size;
  Backup slot(dirs.CacheDir, identity, path);
  // A record this run could not write counts, wherever the one on disk is.
  const bool held = slot.HoldsRecord();
  if (!held && recordNames != nullptr && recordNames->count(RecordPathOf(CacheName(identity))) == 0) {
    out.path = std::move(path);
    out.identity = std::move(identity);
    return out;
  }
  out.path = std::move(path);
  out.identity = std::move(identity);
  // Most files have no record: no need to wait for the file's lock to see
  // that. (A record written meanwhile is met again by Compress, under it.)
  if (!held && ReadRecord(RecordPathOf(slot.File()), &out.record) == RecordRead::kMissing) return out;
  FileLock fileLock(out.identity);  // a job of a removed image of this file may still run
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
  if (out.found == Backup::Found::kOther) out.found = Backup::Found::kNone;
  if (out.found == Backup::Found::kOutput) {
    if (util::Error bad = slot.CheckBackup(out.record, false)) {
      log.Error("{} is the compressed file the service left, but {}: it stays compressed, with no original to put "
                "back",
                out.path, bad.Message().substr(kErrOriginalUnavailable.size()));
      out.unavailable = bad.Message();
    }
  }
  return out;
}

std::shared_ptr<TaskImage> TaskImage::FromExamined(Examined e, std::shared_ptr<const Dirs> dirs) {
  if (e.found == Backup::Found::kNone || e.found == Backup::Found::kOther) {
    return newImage(std::move(e.path), std::move(e.identity), e.size, std::move(dirs));
  }
  // The original's size is the record's, whatever lies at the path now.
  auto image = newImage(std::move(e.path), std::move(e.identity), e.record.size, std::move(dirs));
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
    FileLock fileLock(Identity);  // not while another image of this file rewrites it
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
