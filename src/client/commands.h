// The client's commands. Each returns the process's exit status and writes
// its results to standard output, its errors to standard error.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "app/web/http/json.h"
#include "client/connection.h"

namespace client {

inline constexpr int kExitOk = 0;
/// An image failed, a name matched no registered image, or the service refused a request.
inline constexpr int kExitFailed = 1;
/// A bad command line, a path that does not exist, or a service that cannot be reached.
inline constexpr int kExitUsage = 2;
/// The user stopped a compression run (128 + SIGINT, as shells report it).
inline constexpr int kExitInterrupted = 130;

/// Becomes true when the user asks the client to stop (Ctrl-C).
extern std::atomic<bool> Interrupted;

/// Settings given on the command line: each member as the service names it,
/// with its value ({"jpegQuality": 80, "keepDates": true, ...}); the service
/// checks them.
using SettingsFlags = http::Json::Object;

/// Includes `paths` (made absolute), queues their registered images that are
/// not compressed, shows progress until every image has an outcome, then
/// prints the summary (as JSON when `json`). `settings` apply to the images
/// of this run only, over the saved ones; images compressed already are left
/// as they are, and the summary says how many were made with other settings.
int Compress(const Endpoint& e, const std::vector<std::string>& paths, bool json,
             const SettingsFlags& settings = {});
/// Prints the saved settings, one a line; with `changes`, saves those first.
int Settings(const Endpoint& e, const SettingsFlags& changes, bool json);
/// Prints the registered images (those under `path` when given) as a table,
/// or as the service's JSON listing when `json`.
int List(const Endpoint& e, const std::optional<std::string>& path, bool json);
/// Restores the compressed images named by IDs or paths (a folder names the
/// registered images under it).
int Restore(const Endpoint& e, const std::vector<std::string>& keys);
/// Prints the originals the service's backup store keeps whose files are
/// not back at their paths (those under `folder` when given), registered or
/// not, with their totals; as JSON when `json`.
int Originals(const Endpoint& e, const std::optional<std::string>& folder, bool json);
/// Puts back every original the store keeps (`all`), or those under
/// `folders`, registered or not.
int RestoreKept(const Endpoint& e, bool all, const std::vector<std::string>& folders);
/// Makes the service forget the images named by IDs or paths; files stay.
int Remove(const Endpoint& e, const std::vector<std::string>& keys);
/// Adds the folders `paths` (made absolute) to the service's watch list, or,
/// with no paths, only reads it; prints the list after the change (the
/// service's reply as it is when `json`).
int Watch(const Endpoint& e, const std::vector<std::string>& paths, bool json);
/// Takes the folders `paths` off the watch list; prints the list after the
/// change. A folder need not exist to be taken off (a disk unplugged).
int Unwatch(const Endpoint& e, const std::vector<std::string>& paths, bool json);
/// Saves the thumbnail of the image named by `key` (ID or path) to `file`
/// ("-": standard output).
int Thumbnail(const Endpoint& e, const std::string& key, const std::string& file);

}  // namespace client
