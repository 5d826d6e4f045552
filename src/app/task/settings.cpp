/*
 * Converts image settings and the list of watched folders between memory, JSON text and a one-line
 * record form, and keeps them in one JSON file. The parsers for whole objects, lists and lines
 * fill a local copy and hand it over only when the input has passed, so a refusal leaves the
 * caller's values alone. SettingsStore builds on them: Load decides whether there is a usable path
 * and reads it, while Update and SetWatchList change the values in memory and then call save().
 * One mutex covers these steps, file work included. Load has to come first, because until it sets
 * path_ a save writes nothing.
 */
#include "app/task/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/task/log.h"
#include "app/util/file.h"
#include "app/util/path.h"
#include "app/util/private_dir.h"
#include "app/util/trusted_path.h"

namespace task {
namespace {

// Shared by the JSON text and the record line, in both directions: changing a spelling makes
// settings already written unreadable.
constexpr std::string_view kModeLossy = "lossy", kModeLossless = "lossless";
// A settings file is a few dozen bytes; anything much larger is not one.
constexpr size_t kMaxSettingsFile = 64 * 1024;

// ASCII only and independent of the locale; bytes of UTF-8 sequences pass through unchanged.
// Callers compare the result with all-lowercase literals, so "jpegQuality" is matched as
// "jpegquality".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// An integer in [lo, hi] with nothing else around it.
bool parseInt(std::string_view text, int lo, int hi, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so "80x" yields 80 with p at the "x"
  // and is refused by the end check. A number too large for int sets ec. *out is written only on
  // success.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "MIN-MAX", 0 <= MIN <= MAX <= 100, digits only.
bool parseRange(std::string_view text, int* min, int* max) {
  // Splits at the first dash: "10-98" gives 10 and 98. With "10-98-5" the second half is "98-5",
  // which parseInt refuses because text is left over.
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  int a = 0, b = 0;
  if (!parseInt(text.substr(0, dash), 0, 100, &a) || !parseInt(text.substr(dash + 1), 0, 100, &b) || a > b) {
    return false;
  }
  // from_chars takes a leading minus sign: none is meant here.
  if (text.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos ||
      text.substr(dash + 1).find_first_not_of("0123456789") != std::string_view::npos) {
    // "0--0" is refused only here: its second half, "-0", reads as 0 and passes the range check.
    return false;
  }
  *min = a;
  *max = b;
  return true;
}

// Callers pass the member's name as it was spelled in the input, not the lowercased key, so the
// message shows what the user wrote.
util::Error bad(std::string_view member, std::string_view why) {
  return util::Error(fmt::format("{}: {}", member, why));
}

// The JSON value of watchSettleSeconds, checked: 0..3600, whole.
util::Error parseSettle(std::string_view name, const boost::json::value& value, int* out) {
  boost::system::error_code ec;
  // Read as a double so that 2 and 2.0 count as the same number.
  const auto n = value.is_number() ? value.to_number<double>(ec) : -1.0;
  if (!value.is_number() || ec || n != static_cast<double>(static_cast<int>(n)) || n < 0 ||
      n > kMaxWatchSettleSeconds) {
    return bad(name, fmt::format("must be an integer from 0 to {}", kMaxWatchSettleSeconds));
  }
  *out = static_cast<int>(n);
  return {};
}

// The saved watch list: [{"compressed":N,"lastWatched":"...Z"|null,"path":"/abs"}, ...].
util::Error parseWatchList(const boost::json::value& value, std::vector<WatchEntry>* out) {
  if (!value.is_array()) return util::Error("watch: must be a list");
  // Filled apart from *out, so one bad entry refuses the whole list and leaves *out as it was.
  std::vector<WatchEntry> list;
  for (const boost::json::value& item : value.as_array()) {
    if (!item.is_object()) return util::Error("watch: each folder must be an object");
    WatchEntry e;
    // Set once lastWatchedNs has been read, so that it wins over the text whichever comes first.
    // With 1500000000 and "1970-01-01T00:00:01Z" the entry keeps 1500000000, not 1000000000.
    bool exact = false;
    int64_t seconds = 0;
    for (const auto& m : item.as_object()) {
      const std::string_view key(m.key().data(), m.key().size());
      const boost::json::value& v = m.value();
      if (key == "path" && v.is_string()) {
        e.path = std::string(v.as_string().c_str(), v.as_string().size());
      } else if (key == "compressed" && v.is_int64() && v.as_int64() >= 0) {
        e.compressed = v.as_int64();
      } else if (key == "compressed" && v.is_uint64()) {
        // The JSON parser uses the unsigned kind only for integers above INT64_MAX, so such a
        // count is capped at that value instead of refusing the list.
        e.compressed = static_cast<int64_t>(std::min<uint64_t>(v.as_uint64(), INT64_MAX));
      } else if (key == "lastWatched" && v.is_null()) {
        if (!exact) e.lastWatchedNs = 0;
      } else if (key == "lastWatched" && v.is_string() && ParseUtcText(v.as_string().c_str(), &seconds)) {
        if (!exact) e.lastWatchedNs = seconds * 1000000000;
      } else if (key == "lastWatchedNs" && v.is_int64() && v.as_int64() >= 0) {
        // The exact time, which the start-up walk compares status change
        // times with; the text beside it is for people.
        e.lastWatchedNs = v.as_int64();
        exact = true;
      } else {
        // Reached by an unknown name and also by a known one with an unfit value, such as a
        // negative count. Unlike the setting names, these names must match in exact letter case.
        return util::Error(fmt::format("watch: bad member {:?}", std::string(key)));
      }
    }
    // An entry without a "path" member ends here too, its path still empty. A path that CleanPath
    // would change is refused, not rewritten.
    if (e.path.empty() || e.path[0] != '/' || e.path.find('\0') != std::string::npos ||
        util::CleanPath(e.path) != e.path) {
      return util::Error(fmt::format("watch: not a clean absolute path: {:?}", e.path));
    }
    list.push_back(std::move(e));
  }
  *out = std::move(list);
  return {};
}

std::string watchListJson(const std::vector<WatchEntry>& list) {
  boost::json::array a;
  for (const WatchEntry& e : list) {
    // Written in the order of the reply's members, sorted.
    boost::json::object o;
    o["compressed"] = e.compressed;
    // Zero stands for never and is written as null, which parseWatchList reads back as 0. The
    // division drops the fraction: 1500000000 ns becomes "1970-01-01T00:00:01Z", and only
    // lastWatchedNs keeps the rest.
    o["lastWatched"] =
        e.lastWatchedNs == 0 ? boost::json::value(nullptr) : boost::json::value(UtcText(e.lastWatchedNs / 1000000000));
    o["lastWatchedNs"] = e.lastWatchedNs;
    o["path"] = e.path;
    a.push_back(std::move(o));
  }
  return boost::json::serialize(a);
}

}  // namespace

std::string UtcText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Fails when the year does not fit in a tm.
  if (::gmtime_r(&t, &tm) == nullptr) return "";
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

bool ParseUtcText(std::string_view text, int64_t* seconds) {
  // The exact length of the form UtcText writes, as in "1970-01-01T00:00:00Z".
  if (text.size() != 20) return false;
  // strptime needs a terminating NUL, which a string_view does not promise.
  const std::string t(text);
  std::tm tm{};
  const char* end = ::strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return false;
  *seconds = static_cast<int64_t>(::timegm(&tm));
  // strptime accepts days a month does not have, and timegm carries them over:
  // "2027-02-30T00:00:00Z" becomes 2 March. Writing the result out again and comparing exposes
  // that. *seconds is already set by then, so callers may use it only when this returns true.
  return UtcText(*seconds) == t;
}

std::string Settings::PngQuality() const { return fmt::format("{}-{}", pngQualityMin, pngQualityMax); }

std::string SettingsJson(const Settings& s) {
  // Doubled braces are fmt's escape for single ones. save() relies on this text ending in the
  // closing brace and holding at least one member, since it cuts the brace off and goes on with a
  // comma.
  return fmt::format(R"({{"jpegQuality":{},"keepDates":{},"mode":"{}","pngQuality":"{}","stripLocation":{}}})",
                     s.jpegQuality, s.keepDates, s.lossless ? kModeLossless : kModeLossy, s.PngQuality(),
                     s.stripLocation);
}

util::Error ApplySettingsJson(std::string_view json, Settings* s) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec || !v.is_object()) return util::Error("settings: must be a JSON object");
  // Members are applied to this copy, so a bad one met after several good ones still leaves *s
  // untouched. Settings the object does not mention keep their present values.
  Settings next = *s;
  for (const auto& member : v.as_object()) {
    const std::string_view name(member.key().data(), member.key().size());
    // "mode" and "MODE" are two members to the JSON parser; both match here, and the one visited
    // later wins.
    const std::string key = lower(name);
    const boost::json::value& value = member.value();
    auto flag = [&](bool* out) {
      if (!value.is_bool()) return bad(name, "must be true or false");
      *out = value.as_bool();
      // An empty Error means success and tests false, which is what the "if (util::Error err =
      // ...) return err" pattern relies on.
      return util::Error();
    };
    if (key == "keepdates") {
      if (util::Error err = flag(&next.keepDates)) return err;
    } else if (key == "striplocation") {
      if (util::Error err = flag(&next.stripLocation)) return err;
    } else if (key == "mode") {
      const std::string mode = value.is_string() ? std::string(value.as_string().c_str()) : "";
      // The value is compared in exact case, although the member's name is not: "Lossy" is
      // refused.
      if (mode != kModeLossy && mode != kModeLossless) return bad(name, R"(must be "lossy" or "lossless")");
      next.lossless = mode == kModeLossless;
    } else if (key == "jpegquality") {
      // 80.0 is the same number as 80 to a JSON writer; 80.5 is not a quality.
      const auto n = value.is_number() ? value.to_number<double>(ec) : -1.0;
      if (!value.is_number() || ec || n != static_cast<double>(static_cast<int>(n)) || n < 1 || n > 100) {
        return bad(name, "must be an integer from 1 to 100");
      }
      next.jpegQuality = static_cast<int>(n);
    } else if (key == "pngquality") {
      // The type test must come first, as as_string() is only valid on a string value.
      if (!value.is_string() ||
          !parseRange(value.as_string().c_str(), &next.pngQualityMin, &next.pngQualityMax)) {
        return bad(name, R"(must be "MIN-MAX" with 0 <= MIN <= MAX <= 100)");
      }
    } else {
      // The store's own members would be refused here as well, so Load takes out both and Update
      // takes out watchSettleSeconds. Update leaves "watch" in, and so a caller who sends it gets
      // this error.
      return bad(name, "unknown setting");
    }
  }
  *s = next;
  return {};
}

std::string FormatSettingsLine(const Settings& s) {
  // No value may contain a space, because ParseSettingsLine splits at spaces. A field added here
  // also needs its check there and a higher field count.
  return fmt::format("keep_dates={} mode={} jpeg_quality={} png_quality={} strip_location={}", s.keepDates ? 1 : 0,
                     s.lossless ? kModeLossless : kModeLossy, s.jpegQuality, s.PngQuality(),
                     s.stripLocation ? 1 : 0);
}

bool ParseSettingsLine(std::string_view line, Settings* out) {
  std::map<std::string, std::string, std::less<>> fields;
  // Running while at equals the size lets an empty line, or one ending in a space, yield an empty
  // item, which is refused for having no "=".
  for (size_t at = 0; at <= line.size();) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view item = line.substr(at, end - at);
    const size_t eq = item.find('=');
    // emplace reports false for a name already present, so a repeated field refuses the line.
    if (eq == std::string_view::npos || !fields.emplace(item.substr(0, eq), item.substr(eq + 1)).second) return false;
    at = end + 1;
  }
  // Together with the five lookups below, this leaves no room for an unknown field.
  if (fields.size() != 5) return false;
  Settings s;
  auto flag = [&](const char* key, bool* v) {
    auto it = fields.find(key);
    if (it == fields.end() || (it->second != "0" && it->second != "1")) return false;
    *v = it->second == "1";
    return true;
  };
  if (!flag("keep_dates", &s.keepDates) || !flag("strip_location", &s.stripLocation)) return false;
  auto mode = fields.find("mode");
  if (mode == fields.end() || (mode->second != kModeLossy && mode->second != kModeLossless)) return false;
  s.lossless = mode->second == kModeLossless;
  auto jq = fields.find("jpeg_quality");
  // Stricter than the JSON form: "80.0" is refused here, as parseInt takes whole digits only.
  if (jq == fields.end() || !parseInt(jq->second, 1, 100, &s.jpegQuality)) return false;
  auto pq = fields.find("png_quality");
  if (pq == fields.end() || !parseRange(pq->second, &s.pngQualityMin, &s.pngQualityMax)) return false;
  *out = s;
  return true;
}

std::string SettingsPath(const char* xdgConfigHome, const char* home) {
  std::string base;
  // A relative value counts as unset: "cfg" with HOME "/home/u" gives
  // /home/u/.config/compress-server/settings.json.
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') {
    base = xdgConfigHome;
  } else if (home != nullptr && home[0] != '\0') {
    base = util::JoinPath({home, ".config"});
  } else {
    return "";
  }
  return util::JoinPath({base, "compress-server", "settings.json"});
}

namespace {

// The settings' folder made, or checked, as a private one.
util::Error prepare(const std::string& path) {
  std::vector<std::string> warnings;
  // Only an error stops the caller; warnings are logged and the folder is used.
  if (util::Error err = util::PreparePrivateFolder(util::DirName(path), "settings folder", &warnings)) return err;
  for (const std::string& w : warnings) log.Warning("{}", w);
  return {};
}

}  // namespace

void SettingsStore::Load(const std::string& path) {
  util::MutexLock lock(&mu_);
  current_ = Settings{};
  settle_ = kDefaultWatchSettleSeconds;
  watch_.clear();
  // Stays empty until the folder has passed its checks, so the early returns below leave a store
  // whose save() does nothing and reports success.
  path_.clear();
  damaged_ = false;
  prepared_ = false;
  if (path.empty()) {
    log.Warning("HOME is not set: settings are kept in memory only, and are lost when the service stops");
    return;
  }
  // A folder that is not there yet is made at the first save: a service
  // whose settings nobody changed leaves no trace in the user's home.
  struct stat st {};
  // lstat does not follow a link in the folder's place, so a dangling one counts as present and
  // goes to prepare(), as do errors other than ENOENT.
  if (::lstat(util::DirName(path).c_str(), &st) != 0 && errno == ENOENT) {
    // The folders it will go into are checked now all the same, so that a
    // home another account can write in is said at start-up.
    if (util::Error err = util::CheckFoldersDownTo(util::DirName(path), false, "settings folder")) {
      log.Warning("{}: settings are kept in memory only, and are lost when the service stops", err);
      return;
    }
    // prepared_ stays false, which makes the first save() call prepare().
    path_ = path;
    return;
  }
  if (util::Error err = prepare(path)) {
    log.Warning("{}: settings are kept in memory only, and are lost when the service stops", err);
    return;
  }
  path_ = path;
  prepared_ = true;
  // O_NOFOLLOW makes the open fail if the file itself is a symbolic link, and O_NONBLOCK keeps a
  // FIFO of that name from blocking start-up.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid() && errno == ENOENT) return;  // never saved: the defaults
  std::string text;
  util::Error err = fd.Valid() ? util::Error() : util::SysError("open", path, errno);
  if (!err) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = util::SysError("read", path, errno);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Checked after each piece, so at most 65536 + 4096 bytes are ever held. A file of exactly
      // 65536 bytes is still accepted.
      if (text.size() > kMaxSettingsFile) {
        err = util::Error(fmt::format("settings file {} is too large", path));
        break;
      }
    }
  }
  // The watch members are taken out first, so that each part of the file
  // is used or refused on its own: a damaged watch list costs no image
  // settings, nor damaged image settings the watch list.
  boost::json::object rest;
  if (!err) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
    if (ec || !v.is_object()) err = util::Error(fmt::format("{}: settings: must be a JSON object", path));
    else rest = std::move(v.as_object());
  }
  if (err) {
    // The values reset above stay in force. path_ is set, so later changes are saved once save()
    // has moved this file aside.
    damaged_ = true;
    log.Warning("settings file cannot be used, the defaults apply ({}); it is kept as {}.bad at the next save", err,
                util::BaseName(path));
    return;
  }
  std::vector<WatchEntry> watch;
  int settle = kDefaultWatchSettleSeconds;
  for (auto it = rest.begin(); it != rest.end();) {
    const std::string key = lower(std::string_view(it->key().data(), it->key().size()));
    util::Error bad;
    if (key == "watch") {
      bad = parseWatchList(it->value(), &watch);
      // Matters when the list appears twice under different letter case: a bad one also drops the
      // good one read before it.
      if (bad) watch.clear();
    } else if (key == "watchsettleseconds") {
      bad = parseSettle(std::string_view(it->key().data(), it->key().size()), it->value(), &settle);
    } else {
      ++it;
      continue;
    }
    if (bad) {
      damaged_ = true;
      log.Warning("settings file {}: {}: its default applies (the other settings are used); the file is kept as "
                  "{}.bad at the next save",
                  path, bad, util::BaseName(path));
    }
    // Done for a refused member too, or ApplySettingsJson would reject the image settings over an
    // unknown name. erase returns the next member to visit, so the loop must not advance again.
    it = rest.erase(it);
  }
  // Stored before the image settings are tried, so a failure there does not cost them.
  watch_ = std::move(watch);
  settle_ = settle;
  Settings loaded;
  // Image settings stand or fall together: with "jpegQuality":500 beside "mode":"lossless", the
  // mode goes back to its default as well.
  if (util::Error e = ApplySettingsJson(boost::json::serialize(rest), &loaded)) {
    damaged_ = true;
    log.Warning("settings file cannot be used, the defaults apply ({}: {}); it is kept as {}.bad at the next save",
                path, e, util::BaseName(path));
    return;
  }
  current_ = loaded;
}

Settings SettingsStore::Get() const {
  util::MutexLock lock(&mu_);
  return current_;
}

util::Error SettingsStore::Update(std::string_view json, Settings* now, util::Error* notSaved, int* settleNow) {
  // Held from reading the old values to the end of the save, so that two concurrent updates cannot
  // lose each other's changes.
  util::MutexLock lock(&mu_);
  *now = current_;
  if (settleNow != nullptr) *settleNow = settle_;
  *notSaved = util::Error();
  // watchSettleSeconds is the store's own, not an image setting: taken out
  // before the image settings are applied, which refuse it (so that no
  // call's settings can carry it).
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec || !v.is_object()) return util::Error("settings: must be a JSON object");
  boost::json::object& o = v.as_object();
  // Kept local until the image settings have passed too, so a valid settle time beside a bad
  // quality changes nothing.
  int settle = settle_;
  for (auto it = o.begin(); it != o.end();) {
    const std::string_view name(it->key().data(), it->key().size());
    if (lower(name) != "watchsettleseconds") {
      ++it;
      continue;
    }
    if (util::Error err = parseSettle(name, it->value(), &settle)) return err;
    it = o.erase(it);
  }
  Settings next = current_;
  // When watchSettleSeconds was the only member, an empty object is applied here, which succeeds
  // and changes no image setting.
  if (util::Error err = ApplySettingsJson(boost::json::serialize(o), &next)) return err;
  current_ = next;
  settle_ = settle;
  *now = next;
  if (settleNow != nullptr) *settleNow = settle;
  *notSaved = save();
  return {};
}

int SettingsStore::WatchSettleSeconds() const {
  util::MutexLock lock(&mu_);
  return settle_;
}

std::vector<WatchEntry> SettingsStore::WatchList() const {
  util::MutexLock lock(&mu_);
  return watch_;
}

util::Error SettingsStore::SetWatchList(std::vector<WatchEntry> list) {
  util::MutexLock lock(&mu_);
  // Compares order, times and counts as well as paths, so repeating the same list costs no file
  // write.
  if (list == watch_) return {};
  watch_ = std::move(list);
  return save();
}

util::Error SettingsStore::save() {
  mu_.AssertHeld();
  if (path_.empty()) return {};
  if (!prepared_) {
    // prepared_ stays false on failure, so the next save tries the folder again.
    if (util::Error err = prepare(path_)) return err;
    prepared_ = true;
  }
  if (damaged_) {
    // What the user wrote by hand stays theirs to look at.
    const std::string aside = path_ + ".bad";
    // ENOENT means the file has gone since Load, which leaves nothing to keep. On other errors
    // damaged_ stays set and nothing is written, so the user's file is not overwritten. An earlier
    // .bad file is replaced.
    if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return util::SysError("rename", path_, errno);
    }
    log.Warning("the settings file that could not be used is kept as {}", aside);
    damaged_ = false;
  }
  // The watch members only when they differ from their defaults: a file of
  // image settings alone reads as it always has, by any version.
  std::string text = SettingsJson(current_);
  text.pop_back();  // the closing brace
  // Both names sort after "stripLocation", so the members stay in alphabetical order. With a
  // settle time of 5 and no folders the text ends in
  // "stripLocation":false,"watchSettleSeconds":5}.
  if (!watch_.empty()) text += ",\"watch\":" + watchListJson(watch_);
  if (settle_ != kDefaultWatchSettleSeconds) text += fmt::format(",\"watchSettleSeconds\":{}", settle_);
  text += "}\n";
  return util::WriteFileDurably(path_, text, util::kPrivateFileMode, util::TempNameIn(util::DirName(path_)));
}

SettingsStore& UserSettings() {
  // Initialised once even when several threads call first. Before Load it holds the defaults and
  // an empty path_, so changes stay in memory.
  static SettingsStore* store = new SettingsStore();  // never destroyed: job threads may outlive main
  return *store;
}

}  // namespace task
