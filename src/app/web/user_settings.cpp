/*
 * Reads and changes the saved image settings over HTTP, and works out the settings for a single
 * request's images. Bodies are parsed here only down to their first JSON value; the members go on
 * as serialized text to the task layer, which accepts or refuses them. Refusals are sent as plain
 * text, so a caller told of one must not write a second reply.
 */
#include "app/web/user_settings.h"

#include <boost/json.hpp>

#include "app/task/watcher.h"
#include "app/web/log.h"

namespace web {
namespace {

void refuse(http::Context& c, int status, const util::Error& err) {
  c.AddError(err.Message(), http::ErrorKind::kPrivate);
  c.Status(status);
  c.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Write(err.Message() + "\n");
}

// The first JSON value of `body` (what follows it is ignored, as for every
// route); null when there is none.
boost::json::value firstValue(std::string_view body) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 is complete only once the input is known to end; finish() also turns
  // an empty or cut-off body into an error.
  if (!ec) p.finish(ec);
  if (ec || !p.done()) return nullptr;
  return p.release();
}

}  // namespace

http::Json SettingsObject(const task::Settings& s) {
  return http::Json::Object{{"jpegQuality", s.jpegQuality},
                            {"keepDates", s.keepDates},
                            {"mode", s.lossless ? "lossless" : "lossy"},
                            {"pngQuality", s.PngQuality()},
                            {"stripLocation", s.stripLocation}};
}

namespace {

// GET and POST /settings: the image settings and the watcher's settle time.
http::Json savedObject(const task::Settings& s, int settle) {
  http::Json::Object o{{"jpegQuality", s.jpegQuality},
                       {"keepDates", s.keepDates},
                       {"mode", s.lossless ? "lossless" : "lossy"},
                       {"pngQuality", s.PngQuality()},
                       {"stripLocation", s.stripLocation},
                       {"watchSettleSeconds", settle}};
  return http::Json(std::move(o));
}

}  // namespace

void GetSettings(http::Context& c) {
  task::SettingsStore& store = task::UserSettings();
  c.JSON(200, savedObject(store.Get(), store.WatchSettleSeconds()));
}

void PostSettings(http::Context& c) {
  const boost::json::value body = firstValue(c.Req().body);
  if (!body.is_object()) return refuse(c, 400, util::Error("settings: the body must be a JSON object"));
  task::Settings now;
  util::Error notSaved;
  int settle = 0;
  // Two errors come back: the returned one means a refused change, notSaved a change that holds
  // but did not reach storage.
  if (util::Error err = task::UserSettings().Update(boost::json::serialize(body), &now, &notSaved, &settle)) {
    return refuse(c, 400, err);
  }
  // Runs before the notSaved check, because the new settle time applies even when saving failed.
  if (task::FolderWatcher != nullptr) task::FolderWatcher->SettleChanged();
  if (notSaved) {
    log.Error("settings not saved: {}", notSaved);
    return refuse(c, 500, util::Error("settings changed but not saved: " + notSaved.Message()));
  }
  c.JSON(200, savedObject(now, settle));
}

bool CallSettings(http::Context& c, task::Settings* out) {
  *out = task::UserSettings().Get();
  const boost::json::value body = firstValue(c.Req().body);
  if (!body.is_object()) return true;  // the binding has refused it already, or there is nothing to add
  // No break after a match: with both "settings" and "Settings" present, each is applied in body
  // order, the later over the earlier.
  for (const auto& member : body.as_object()) {
    std::string name(member.key());
    // Lowers ASCII letters only, so "SETTINGS" matches too.
    for (char& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (name != "settings" || member.value().is_null()) continue;
    if (!member.value().is_object()) {
      refuse(c, 400, util::Error("settings: must be a JSON object"));
      return false;
    }
    if (util::Error err = task::ApplySettingsJson(boost::json::serialize(member.value()), out)) {
      refuse(c, 400, err);
      return false;
    }
  }
  return true;
}

}  // namespace web
