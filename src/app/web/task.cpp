#include "app/web/task.h"

#include "app/task/task_manager.h"
#include "app/util/mutex.h"
#include "app/util/panic.h"
#include "app/web/http/query.h"
#include "app/web/log.h"
#include "app/web/user_settings.h"

namespace web {
namespace {

// What an image object with detail says of the image: its state, and for a
// failure the code its event carried ("" for none). A compressed image that
// was queued again shows its queue state, and once that job fails (it was
// compressed already) shows compressed again, which its file still is.
struct Detail {
  std::string_view state;
  std::string_view error;
  std::string reason;  // for a failure
};
Detail detailOf(const task::TaskImage& image) {
  using JobState = task::TaskImage::JobState;
  const JobState job = image.GetJobState();
  switch (job) {
    case JobState::kWaiting: return {kStateWaiting, {}, {}};
    case JobState::kCompressing: return {kStateCompressing, {}, {}};
    // The tools ran, but the file was gone afterwards: failed, as its event said.
    case JobState::kFileFailed: return {kStateFailed, task::kErrCompressFileFailed, std::string(kReasonResultGone)};
    default: break;
  }
  // An original an earlier run could not put back: counted as compressed so
  // that a restore tries again, but announced as a failure.
  if (image.NeedsRecovery()) {
    std::string why = image.OriginalUnavailable();
    return {kStateFailed, task::kErrCompressFailed, why.empty() ? std::string(kReasonOriginalNotBack) : why};
  }
  if (image.IsCompressed()) return {kStateCompressed, {}, {}};
  if (job == JobState::kFailed) {
    const task::TaskImage::Failure f = image.LastFailure();
    return {kStateFailed, task::kErrCompressFailed, FailureReason(f.error, f.toolMessage)};
  }
  if (job == JobState::kLarger) return {kStateNotSmaller, task::kErrCompressLarger, {}};
  if (job == JobState::kRestored) return {kStateRestored, {}, {}};
  return {kStateIdle, {}, {}};
}

// One image object per image, in the same order; with `detail`, each also
// has "state" and, for a failure, "error". The compressed flag, size and state
// are read without the image's lock, so a listing never waits for a running
// compression (such an image shows as not compressed).
http::Json::Array jsonableTaskImages(const std::vector<task::TaskManager::ImagePtr>& images, bool detail = false) {
  http::Json::Array list;
  list.reserve(images.size());
  for (const auto& image : images) {
    http::Json::Object o{{"id", image->ID}, {"path", image->Path}, {"originalSize", image->ListedOriginalSize()}};
    if (image->IsCompressed()) {
      o["compressedSize"] = image->CompressedSize();
      // Compressed, with no original to put back: why, in the store's words.
      if (std::string why = image->OriginalUnavailable(); !why.empty()) o["originalUnavailable"] = std::move(why);
    }
    if (detail) {
      Detail d = detailOf(*image);
      o["state"] = d.state;
      if (!d.error.empty()) o["error"] = d.error;
      if (!d.reason.empty()) o["reason"] = std::move(d.reason);
      // What made the file at the path, so that a client can tell images
      // made otherwise than it would now.
      if (image->IsCompressed()) o["settings"] = SettingsObject(image->MadeWith());
    }
    list.emplace_back(std::move(o));
  }
  return list;
}

// {"files": [...]}. Built by moving the list in: a braced initializer would
// copy every image object once more, which shows with many thousands.
http::Json filesReply(http::Json::Array list) {
  http::Json::Object reply;
  reply.emplace("files", std::move(list));
  return http::Json(std::move(reply));
}

// Holds an image's lock for the lifetime of the scope, so that it is released
// on every way out of a handler: a finished or failed transfer, an abort, or a
// fatal error unwinding to the recovery layer. (The image's mutex is private,
// so the thread-safety analysis cannot name it here.)
class ImageLock {
 public:
  explicit ImageLock(task::TaskImage& image) NO_THREAD_SAFETY_ANALYSIS : image_(image) { image_.Lock(); }
  ~ImageLock() NO_THREAD_SAFETY_ANALYSIS { image_.Unlock(); }
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

 private:
  task::TaskImage& image_;
};

}  // namespace

std::string FailureReason(std::string_view error, std::string_view toolMessage) {
  // The one table of fixed wordings, by the start of the error's text.
  static constexpr std::pair<std::string_view, std::string_view> kWordings[] = {
      {task::kErrFolderNotWritable, kReasonReadOnly},
      {task::kErrFileNotWritable, kReasonFileReadOnly},
      {task::kErrFileChanged, kReasonFileChanged},
      {task::kErrHardLinked, kReasonHardLinked},
      {task::kErrNotRegularFile, kReasonNotRegular},
      {task::kErrNotSupportedFormat, kReasonNotImage},
      {task::kErrEmptyResult, kReasonEmptyResult},
      {task::kErrReplacedByTool, kReasonReplacedByTool},
      {task::kErrAlreadyCompressed, kReasonAlreadyCompressed},
      {task::kErrBackupPinned, kReasonOriginalNotBack},
      {task::kErrRecoveryPending, kReasonOriginalNotBack},
  };
  for (const auto& [prefix, wording] : kWordings) {
    if (error.starts_with(prefix)) return std::string(wording);
  }
  // A tool's failure in its own words; anything else as it came.
  if (!toolMessage.empty()) return std::string(toolMessage);
  return std::string(error);
}

void Include(task::TaskManager& m, http::Context& c) {
  PathList list;
  util::PanicIf(c.BindJSON(list));
  task::Settings settings;
  if (!CallSettings(c, &settings)) return;  // refused: nothing included
  size_t skipped = 0;
  auto added = m.Include(list.Paths, &skipped, settings);
  if (skipped == 0) {
    c.JSON(200, filesReply(jsonableTaskImages(added)));
    return;
  }
  // Only when something was: a reply with nothing skipped reads as it always has.
  http::Json::Object reply;
  reply.emplace("files", jsonableTaskImages(added));
  reply.emplace("skipped", skipped);
  c.JSON(200, http::Json(std::move(reply)));
}

void Remove(task::TaskManager& m, http::Context& c) {
  IDList list;
  util::PanicIf(c.BindJSON(list));
  m.Remove(list.IDs);
  c.JSON(200, http::Json::Object{{"success", true}});
}

void Restore(task::TaskManager& m, http::Context& c) {
  IDList list;
  util::PanicIf(c.BindJSON(list));
  const std::vector<std::string> linked = m.Restore(list.IDs);
  http::Json::Object reply{{"success", true}};
  if (!linked.empty()) {
    // Restored at these names only: the file's other names keep the compressed version.
    http::Json::Array paths;
    for (const std::string& p : linked) paths.emplace_back(p);
    reply["otherNamesCompressed"] = std::move(paths);
  }
  c.JSON(200, std::move(reply));
}

void Compress(task::TaskManager& m, http::Context& c) {
  IDList list;
  util::PanicIf(c.BindJSON(list));
  task::Settings settings;
  if (!CallSettings(c, &settings)) return;  // refused: nothing queued
  m.Compress(list.IDs, settings);
  c.JSON(200, http::Json::Object{{"ack", true}});
}

void RegisterImages(task::TaskManager& m, http::Context& c) {
  http::Query query;
  const bool detail = query.Parse(c.Req().rawQuery) && query.Get("detail") == "1";
  c.JSON(200, filesReply(jsonableTaskImages(m.Images(), detail)));
}

// The file is sent under the image's lock: a compression or restore of the
// image waits until the client has it, so the backup and the file at the path
// cannot swap under the transfer. A client that stops reading is cut off by
// the server's write-stall limit, which frees the lock. Error replies of the
// file reply (404 for a file gone from disk) are small and buffered, and go
// out after the lock is released.
void Image(task::TaskManager& m, http::Context& c) {
  const std::string id(c.Param("id"));
  const std::string_view type = c.Param("type");
  const task::TaskManager::ImagePtr image = m.GetImage(id);
  if (!image) return c.AbortWithError(404, util::Error(kErrImageNotFound));

  if (type == "thumbnail") {
    // ThumbnailImagePath takes the image's lock itself; it is not re-entrant.
    std::string path;
    const util::Error err = image->ThumbnailImagePath(&path);
    ImageLock lock(*image);
    if (err) {
      path = image->OriginalImagePath();
      log.Warning("{} {}", path, err);
    }
    return c.File(path);
  }
  if (type == "original") {
    ImageLock lock(*image);
    // A backup that is missing or damaged is nobody's original.
    if (std::string why = image->OriginalUnavailable(); !why.empty() && image->IsCompressed()) {
      return c.AbortWithError(404, util::Error(why));
    }
    return c.File(image->OriginalImagePath());
  }
  if (type == "compressed") {
    ImageLock lock(*image);
    const std::string path = image->CompressedImagePath();
    if (path.empty()) return c.AbortWithError(404, util::Error(kErrImageNotCompressed));
    return c.File(path);
  }
  c.AbortWithError(404, util::Error(kErrUnknownImageType));
}

}  // namespace web
