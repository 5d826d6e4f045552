#include "app/util/cache_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/util/path.h"
#include "app/util/private_dir.h"

namespace util {

Error LockCacheDir(const std::string& cacheDir, UniqueFd* lock) {
  // The folders first: a lock file in a folder others may rename things in
  // would keep nobody out, and a start-up refused for an unsafe folder
  // leaves the cache directory as it found it.
  if (Error err = CheckPrivateCacheDirs(cacheDir)) return err;
  const std::string path = JoinPath({cacheDir, std::string(kCacheLockName)});
  // Not blocking: something other than a file planted there must not hang the start.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.Valid()) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("cache lock {} is not a regular file", path));
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("cache lock {} is owned by another account (uid {}; the service runs as uid {})", path,
                             st.st_uid, ::geteuid()));
  }
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Error(fmt::format("cache directory {} {} ({} is locked): stop that service, or start this one with "
                               "another -cacheDir",
                               cacheDir, kErrCacheDirInUse, path));
    }
    return SysError("lock", path, errno);
  }
  *lock = std::move(fd);
  return {};
}

}  // namespace util
