// The choices a person makes about how images are compressed: kept per user
// in a small JSON file, changed over HTTP, and overridden for the images of
// one call. Every image job carries the settings it was queued with, and the
// record beside a backup keeps those that made the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"
#include "app/util/mutex.h"

namespace task {

struct Settings {
  bool keepDates = false;      // the compressed file keeps the original's modification time
  bool lossless = false;       // "mode": "lossless" (every pixel kept) or "lossy"
  int jpegQuality = 67;        // 1..100, lossy JPEG
  int pngQualityMin = 10;      // 0 <= min <= max <= 100, lossy PNG
  int pngQualityMax = 98;
  bool stripLocation = false;  // no EXIF GPS directory and no XMP GPS properties in the result

  bool operator==(const Settings&) const = default;
  bool IsDefault() const { return *this == Settings{}; }
  /// "10-98".
  std::string PngQuality() const;
};

/// The settings as a JSON object, members sorted:
/// {"jpegQuality":67,"keepDates":false,"mode":"lossy","pngQuality":"10-98","stripLocation":false}.
std::string SettingsJson(const Settings& s);

/// Applies the members of the JSON object `json` to *s: only those present
/// change; names are matched without regard to ASCII letter case. An unknown
/// member, a value of the wrong type or out of range, or text that is not
/// one JSON object refuses the whole object: *s is left unchanged and the
/// error names the member ("jpegQuality: must be an integer from 1 to 100").
[[nodiscard]] util::Error ApplySettingsJson(std::string_view json, Settings* s);

/// The settings as one record line's value, "keep_dates=1 mode=lossless
/// jpeg_quality=67 png_quality=10-98 strip_location=0", and back (strict:
/// every field once, in range).
std::string FormatSettingsLine(const Settings& s);
bool ParseSettingsLine(std::string_view line, Settings* s);

/// Where the settings file lives: $XDG_CONFIG_HOME/compress-server/settings.json,
/// or with XDG_CONFIG_HOME unset, empty or relative,
/// $HOME/.config/compress-server/settings.json; "" when HOME is unset or
/// empty too (the settings then live in memory only). Null pointers stand
/// for unset variables.
std::string SettingsPath(const char* xdgConfigHome, const char* home);

/// How long a new or changed file in a watched folder must keep its size and
/// modification time before it is compressed: not an image setting (never
/// carried per call nor written into records).
inline constexpr int kDefaultWatchSettleSeconds = 2;
inline constexpr int kMaxWatchSettleSeconds = 3600;

/// One watched folder as the settings file keeps it.
struct WatchEntry {
  std::string path;          // absolute, cleaned as text
  int64_t lastWatchedNs = 0;  // the last time (ns since the epoch, CLOCK_REALTIME_COARSE) the service was watching it; 0: never
  int64_t compressed = 0;    // images the watcher compressed in it
  bool operator==(const WatchEntry&) const = default;
};

/// "2027-01-02T22:00:00Z" for a time in seconds since the epoch, and back
/// (false for anything else; "" for a time gmtime cannot express).
std::string UtcText(int64_t seconds);
bool ParseUtcText(std::string_view text, int64_t* seconds);

/// The user's saved settings. Thread-safe; its lock is a leaf lock (taken
/// under any task lock, taking none itself; a save writes one small file
/// under it, so that two saves cannot interleave).
class SettingsStore {
 public:
  /// Reads the settings from `path` ("" keeps them in memory only, with a
  /// WARNING). The folder is created 0700 at the first save when missing,
  /// and must be a folder of the service's own that no other account can
  /// change, as the cache folders must; one that fails that at start-up
  /// keeps the settings in memory, with a WARNING, and at a save refuses it. A missing file gives the defaults; one that cannot be
  /// read or parsed gives the defaults with a WARNING, and is kept as
  /// settings.json.bad at the next save. The image settings, the watch list
  /// ("watch") and watchSettleSeconds are read each on its own: a damaged
  /// one gives its defaults (an empty list) with a WARNING and the file is
  /// kept aside the same way, while the others are used as they were saved.
  /// A file without the watch members (an earlier version's) reads as an
  /// empty list and the default settle time.
  void Load(const std::string& path) LOCKS_EXCLUDED(mu_);
  Settings Get() const LOCKS_EXCLUDED(mu_);
  /// Applies the members of `json` (ApplySettingsJson) and saves the result
  /// atomically (0600). Returns the refusal of a member, and then nothing
  /// changes. A failed save leaves the settings changed in memory, its error
  /// in *notSaved. *now gets the settings after the call.
  /// `json` may also hold watchSettleSeconds (an integer from 0 to 3600),
  /// never the watch list; *settleNow (when not null) gets it after the call.
  [[nodiscard]] util::Error Update(std::string_view json, Settings* now, util::Error* notSaved,
                                   int* settleNow = nullptr) LOCKS_EXCLUDED(mu_);

  int WatchSettleSeconds() const LOCKS_EXCLUDED(mu_);
  std::vector<WatchEntry> WatchList() const LOCKS_EXCLUDED(mu_);
  /// Replaces the watch list and saves the file when it differs from the
  /// one held; returns the save's error (the list then holds in memory).
  [[nodiscard]] util::Error SetWatchList(std::vector<WatchEntry> list) LOCKS_EXCLUDED(mu_);

 private:
  util::Error save() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable util::Mutex mu_;
  Settings current_ GUARDED_BY(mu_);
  int settle_ GUARDED_BY(mu_) = kDefaultWatchSettleSeconds;
  std::vector<WatchEntry> watch_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);  // "" in memory only
  bool prepared_ GUARDED_BY(mu_) = false;  // the folder was made or checked
  bool damaged_ GUARDED_BY(mu_) = false;  // the file at path_ could not be read: kept aside at the next save
};

/// The service's one store, loaded at start-up.
SettingsStore& UserSettings();

}  // namespace task
