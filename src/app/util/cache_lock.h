// One service per cache directory. Two services on one cache directory
// would each take the other's half-done records for work a crash left
// behind, and put originals back over files the other is compressing; the
// lock keeps the second out before it reads or writes anything there.
#pragma once

#include <string>
#include <string_view>

#include "app/util/error.h"
#include "app/util/file.h"

namespace util {

/// The lock file's name in the cache directory.
inline constexpr std::string_view kCacheLockName = "compress-server.lock";

/// Follows "cache directory <path> " in the error of a cache directory
/// another process holds.
inline constexpr std::string_view kErrCacheDirInUse = "is in use by another service";

/// Checks `cacheDir` and its folders as CheckPrivateCacheDirs does, then
/// takes an exclusive lock (flock) on its lock file, created 0600 when
/// missing and opened without following a link, close-on-exec. On success
/// *lock holds the descriptor; the lock lasts as long as it stays open, and
/// ends with the process however it ends. Errors: CheckPrivateCacheDirs';
/// "cache directory <path> " + kErrCacheDirInUse + details when another
/// process holds the lock; "cache lock <path> is not a regular file" or
/// "... is owned by another account"; or a failed system call naming the
/// lock file.
[[nodiscard]] Error LockCacheDir(const std::string& cacheDir, UniqueFd* lock);

}  // namespace util
