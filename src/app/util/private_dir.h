// The cache folders hold byte copies of the user's photos and the records
// that start-up acts on: only the account that runs the service may read,
// plant or swap anything there. Checked once, at start-up, before anything
// reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"

namespace util {

/// The sub-folders of the cache directory that must be private.
inline constexpr std::string_view kPrivateCacheFolders[] = {"backup", "jobs", "thumbnail"};

/// The endings of PreparePrivateCacheDirs' errors, after "<kind> <path> ".
inline constexpr std::string_view kErrFolderIsLink = "is a symbolic link";
inline constexpr std::string_view kErrFolderNotDir = "is not a folder";
inline constexpr std::string_view kErrFolderOwner = "is owned by another account";
inline constexpr std::string_view kErrCacheDirShared = "can be written by other accounts and is not sticky";

/// Makes `cacheDir` fit to hold the private folders:
/// - `cacheDir` is created 0700 (its missing parents 0777 less the umask)
///   when it does not exist; an existing one must be a directory (links
///   followed: the user named it), owned by the service's effective uid or
///   root, and, when group or others may write in it, sticky (then nobody
///   else can rename or remove what the service keeps there), unless the
///   only group that may write is the service's own user-private group;
/// - each folder of kPrivateCacheFolders is created 0700 when missing; an
///   existing one must be a directory, not a symbolic link, owned by the
///   service's effective uid; one open to group or others is set to 0700 and
///   a line saying so is appended to *warnings.
/// Errors read "cache directory <path> <what>" or "cache folder <path>
/// <what>", <what> one of the kErrFolder… / kErrCacheDir… texts (followed by
/// details), or name a failed system call.
[[nodiscard]] Error PreparePrivateCacheDirs(const std::string& cacheDir, std::vector<std::string>* warnings);

/// The checks of PreparePrivateCacheDirs, with the same errors: `cacheDir`
/// is created when missing, and nothing in it is made or changed.
[[nodiscard]] Error CheckPrivateCacheDirs(const std::string& cacheDir);

/// One private folder outside the cache directory (the settings' folder):
/// the folders above it pass CheckFoldersDownTo, its missing parents are
/// made (0777 less the umask), and it is made 0700 when missing; an existing
/// one must be a folder, not a symbolic link, owned by the service's
/// effective uid, and one open to group or others is set to 0700 with a
/// line in *warnings. Errors read "<kind> <path> <what>" as above.
[[nodiscard]] Error PreparePrivateFolder(const std::string& path, std::string_view kind,
                                         std::vector<std::string>* warnings);

}  // namespace util
