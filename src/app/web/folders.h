// Folder browsing for the page: the sub-folders of a folder and how many
// images an include of each would find directly in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"
#include "app/web/http/context.h"

namespace web {

// Errors of ListFolder, each with the status GET /folders answers it with
// (FolderErrorStatus); the text is the reply's body.
inline constexpr std::string_view kErrFolderNotAbsolute = "the path is not absolute";  // 400
inline constexpr std::string_view kErrFolderBadQuery = "malformed query";             // 400
inline constexpr std::string_view kErrNoSuchFolder = "no such folder";                // 404
inline constexpr std::string_view kErrNotAFolder = "not a folder";                    // 404
inline constexpr std::string_view kErrFolderForbidden = "permission denied";          // 403
inline constexpr std::string_view kErrNoHome = "no home folder";                      // 500

/// How much one listing may read, so that a huge folder answers quickly.
struct FolderLimits {
  size_t maxFolders = 2000;      // sub-folders listed; more sets truncated
  int64_t countCap = 1000;       // images counted per folder before counting stops
  size_t scanBudget = 100'000;   // directory entries read in all, the folder itself included
  size_t deepBudget = 100'000;   // entries the deep count reads; more sets capped
  std::chrono::milliseconds deepTime{2000};  // how long the deep count may take; longer sets capped
};

/// What an include of a folder would take from it and all its sub-folders.
struct DeepCount {
  int64_t Images = 0;
  int64_t Bytes = 0;    // their sizes (a link's: its file's)
  bool Capped = false;  // the count stopped at a limit: there may be more
};

/// Counts the images under the folder `path` (canonical) as an include walks
/// it: every sub-folder, hidden ones too, links to folders not followed, and
/// the walk stopping at a folder it cannot read, as the include's does. Stops
/// at limits.deepBudget entries or after limits.deepTime.
DeepCount CountDeep(const std::string& path, const FolderLimits& limits);

struct FolderEntry {
  std::string Name;     // as on disk (bytes)
  int64_t Images = 0;   // images directly in it, at most countCap
  bool Capped = false;  // counting stopped (the cap, or the scan budget): there may be more
  bool ValidName = true;  // the name is valid UTF-8; a JSON reply could not carry it otherwise
  bool Readable = true;   // it could be listed
};

struct FolderListing {
  std::string Path;    // the folder's canonical path (links resolved)
  std::string Parent;  // its parent folder; "" for the root
  std::vector<FolderEntry> Folders;  // byte order of names
  int64_t Images = 0;                // images directly in the folder
  bool Capped = false;               // counting the folder's own images stopped
  bool Truncated = false;            // something is missing: sub-folders cut off, or a count capped
};

/// Lists the folder `path` (absolute; links followed, the folder's own
/// included, and its canonical path reported): its sub-folders (names
/// starting with "." only with `hidden`) and links to folders, and the
/// number of images in it and in each of them, without descending further.
/// An image is a regular file, or a link to one, whose name ends in .png,
/// .jpg or .jpeg in any case: what an include of the folder takes from it.
/// Returns kErrFolderNotAbsolute, kErrNoSuchFolder, kErrNotAFolder,
/// kErrFolderForbidden, or another system error.
[[nodiscard]] util::Error ListFolder(const std::string& path, bool hidden, const FolderLimits& limits,
                                     FolderListing* out);

/// The status GET /folders answers the error `err` of ListFolder with.
int FolderErrorStatus(const util::Error& err);

/// The home folder: $HOME when absolute, else the account's; "" when none.
std::string HomeFolder();

/// GET /folders?path=P[&hidden=1][&deep=1] → {"folders": [{"images", "name"[,
/// "capped", "notUtf8", "unreadable"]}], "images", ["capped",] ["deep": {"bytes",
/// "capped", "images"},] "parent", "path", "truncated"}; no path means the home
/// folder; "parent" is null for the root; "deep" is CountDeep of the folder.
/// Errors answer their status with the error's text as text/plain.
void Folders(http::Context& c);

}  // namespace web
