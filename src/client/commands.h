// The client's commands. Each returns the process's exit status and writes
// its results to standard output, its errors to standard error.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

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

/// Includes `paths` (made absolute), queues their registered images that are
/// not compressed, shows progress until every image has an outcome, then
/// prints the summary (as JSON when `json`).
int Compress(const Endpoint& e, const std::vector<std::string>& paths, bool json);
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
/// Saves the thumbnail of the image named by `key` (ID or path) to `file`
/// ("-": standard output).
int Thumbnail(const Endpoint& e, const std::string& key, const std::string& file);

}  // namespace client
