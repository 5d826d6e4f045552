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

void TaskImage::adopt(const BackupRecord& record, int64_t size) {
  mu_.AssertHeld();
  record_ = record;
  compressedSize_.store(size);
  needsRecovery_.store(record.state != RecordState::kCompressed);
  isCompressed.store(true);
}

void TaskImage::markOriginal() {
  mu_.AssertHeld();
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
    // The file at the path is not the original: the backup is, so the image
    // is listed as compressed and its original served from there.
    adoptFileAsIs(record);
    return err;
  }
  markOriginal();
  return util::Error::Ok();
}

std::string TaskImage::OriginalImagePath() const { return isCompressed.load() ? slot().File() : Path; }

std::string TaskImage::CompressedImagePath() const { return isCompressed.load() ? Path : std::string(); }

util::Error TaskImage::rollBack(util::Error cause) {
  mu_.AssertHeld();
  Backup backup = slot();
  if (util::Error err = backup.Undo(&record_)) {
    log.Error("compress rollback failed {} {}", Path, err);
    if (backup.Pinned()) {
      // The file may be damaged and the original survives only in the
      // backup: stay "compressed" so the backup is served, can be restored,
      // and is never replaced by a new compression of this path.
      adoptFileAsIs(record_);
    }
  }
  return cause;
}

util::Error TaskImage::runChain(const std::string& format) {
  mu_.AssertHeld();
  const std::string& binDir = dirs_->BinDir;
  // Each tool says how much of the chain is left, so that while more tools
  // run than there are processors the longest chains keep one each.
  if (format == "jpg") {
    struct stat st {};
    const uint64_t bytes = ::stat(Path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return img::Cjpeg(binDir, Path, img::JpegChainCost(bytes));
  }
  std::vector<uint8_t> content;
  if (util::Error err = util::ReadFile(Path, &content)) return err;
  const uint64_t pixels = img::PNGPixels(content);
  if (util::Error err = img::Pngquant(binDir, Path, img::PngChainCost(pixels, content.size(), true))) return err;
  util::CrashPoint("between-tools");
  // The re-packer's work follows the quantised file.
  struct stat st {};
  const uint64_t quantised = ::stat(Path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : content.size();
  const double cost = img::PngChainCost(pixels, quantised, false);
  if (img::PNGExistColorProfile(content)) return img::Advdef(binDir, Path, cost);
  return img::Advpng(binDir, Path, cost);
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
        break;
      case Backup::Found::kOutput:
        adopt(record, record.compressedSize);
        return util::Error::Ok();
      case Backup::Found::kNone:
      case Backup::Found::kOther:
        if (needsRecovery_.load()) {
          // Another image of this file put the original back meanwhile.
          markOriginal();
        }
        break;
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
  // Said plainly, before any copy: the tools would fail on their own
  // temporary names with an error that names none of this.
  if (const size_t n = util::BaseName(Path).size(); n > kMaxToolFileName) {
    return util::Error(std::string(kErrNameTooLong) + std::to_string(n) + " (at most " +
                       std::to_string(kMaxToolFileName) + ")");
  }
  const std::string format = img::DetectFileFormat(Path);
  if (format != "png" && format != "jpg") return util::Error(std::string(kErrNotSupportedFormat) + format);
  if (st.st_nlink > 1) return util::Error(kErrHardLinked);
  // A file we may not write would fail in the tools and again in the roll back.
  util::UniqueFd writable(::open(Path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!writable.Valid()) return util::SysError("open", Path, errno);
  writable.Reset();

  if (util::Error err = slot().Begin(st, &record_)) return err;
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
  std::string sha256;
  if (util::Error err = Sha256File(Path, &sha256)) return rollBack(std::move(err));
  if (util::Error err = slot().Finish(&record_, st.st_size, std::move(sha256))) return rollBack(std::move(err));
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
  if (ReadRecord(RecordPathOf(backup.File()), &current) == RecordRead::kOk) {
    switch (current.state) {
      case RecordState::kCompressing:
      case RecordState::kRestoring:
        return recover(current);
      case RecordState::kRestored:
        // The original is back already.
        markOriginal();
        return util::Error::Ok();
      case RecordState::kCompressed:
        record_ = current;
        break;
      case RecordState::kKept:
        break;
    }
  }
  if (util::Error err = backup.Restore(&record_)) return err;
  markOriginal();
  return util::Error::Ok();
}

TaskImage::Examined TaskImage::Examine(std::string path, std::string identity, int64_t size, const Dirs& dirs,
                                      const std::unordered_set<std::string>* recordNames) {
  Examined out;
  out.size = size;
  if (recordNames != nullptr && recordNames->count(RecordPathOf(CacheName(identity))) == 0) {
    out.path = std::move(path);
    out.identity = std::move(identity);
    return out;
  }
  Backup slot(dirs.CacheDir, identity, path);
  out.path = std::move(path);
  out.identity = std::move(identity);
  // Most files have no record: no need to wait for the file's lock to see
  // that. (A record written meanwhile is met again by Compress, under it.)
  if (ReadRecord(RecordPathOf(slot.File()), &out.record) == RecordRead::kMissing) return out;
  FileLock fileLock(out.identity);  // a job of a removed image of this file may still run
  out.found = slot.Look(&out.record);
  if (out.found == Backup::Found::kOther) out.found = Backup::Found::kNone;
  if (out.found != Backup::Found::kUnfinished) return out;
  // A compression or restore was cut short: the original goes back first.
  const bool back = slot.Recover(&out.record).IsOk();
  struct stat st {};
  if (::lstat(out.path.c_str(), &st) == 0) out.size = st.st_size;
  if (back) out.found = Backup::Found::kNone;
  return out;
}

std::shared_ptr<TaskImage> TaskImage::FromExamined(Examined e, std::shared_ptr<const Dirs> dirs) {
  if (e.found == Backup::Found::kNone || e.found == Backup::Found::kOther) {
    return newImage(std::move(e.path), std::move(e.identity), e.size, std::move(dirs));
  }
  // The original's size is the record's, whatever lies at the path now.
  auto image = newImage(std::move(e.path), std::move(e.identity), e.record.size, std::move(dirs));
  util::MutexLock lock(&image->mu_);
  image->adopt(e.record, e.found == Backup::Found::kOutput ? e.record.compressedSize : e.size);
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
