/*
 * Lists the watched folders and changes that list over HTTP. Adding and removing share one path:
 * bind the body, apply the change to the global watcher, then answer with the list read afresh.
 * That pointer may be null, which gives an empty list when reading but a 500 when changing.
 */
#include "app/web/watch.h"

#include "app/task/settings.h"
#include "app/task/watcher.h"
#include "app/util/panic.h"
#include "app/web/log.h"
#include "app/web/task.h"

namespace web {
namespace {

void refuse(http::Context& c, int status, const std::string& text) {
  c.AddError(text, http::ErrorKind::kPrivate);
  c.Status(status);
  c.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Write(text + "\n");
}

http::Json listReply() {
  http::Json::Array folders;
  if (task::FolderWatcher != nullptr) {
    // Unset values become JSON null instead of 0 or an empty string. Nanoseconds are divided down
    // to seconds for the text: 5000000000 becomes 5.
    for (const task::WatchedFolder& f : task::FolderWatcher->List()) {
      folders.emplace_back(http::Json::Object{
          {"compressed", f.compressed},
          {"lastWatched", f.lastWatchedNs == 0 ? http::Json(nullptr) : http::Json(task::UtcText(f.lastWatchedNs / 1000000000))},
          {"mode", f.mode.empty() ? http::Json(nullptr) : http::Json(f.mode)},
          {"path", f.path},
          {"reason", f.reason.empty() ? http::Json(nullptr) : http::Json(f.reason)},
          {"watching", f.watching},
      });
    }
  }
  http::Json::Object reply;
  reply.emplace("folders", std::move(folders));
  return http::Json(std::move(reply));
}

// POST /watch and /unwatch: the change, then the whole list.
void change(http::Context& c, bool add) {
  PathList list;
  util::PanicIf(c.BindJSON(list));
  if (task::FolderWatcher == nullptr) return refuse(c, 500, "folders cannot be watched by this service");
  bool notSaved = false;
  const util::Error err =
      add ? task::FolderWatcher->Add(list.Paths, &notSaved) : task::FolderWatcher->Remove(list.Paths, &notSaved);
  // An error alone means the change was refused; an error with notSaved set means it was made but
  // not stored, hence 400 here and 500 below.
  if (err && !notSaved) return refuse(c, 400, err.Message());
  if (err) {
    log.Error("watch list not saved: {}", err);
    return refuse(c, 500, "watch list changed but not saved: " + err.Message());
  }
  c.JSON(200, listReply());
}

}  // namespace

void GetWatch(http::Context& c) { c.JSON(200, listReply()); }

void PostWatch(http::Context& c) { change(c, true); }

void PostUnwatch(http::Context& c) { change(c, false); }

}  // namespace web
