#include "app/util/put_back.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/util/crash.h"
#include "app/util/file.h"
#include "app/util/path.h"

namespace util {
namespace {

std::atomic<ExchangeFunc> exchangeForTesting{nullptr};
std::atomic<BeforeExchangeHook> beforeExchangeForTesting{nullptr};

int exchange(int dirFd, const char* a, const char* b) {
  if (ExchangeFunc f = exchangeForTesting.load()) return f(dirFd, a, b);
  return ::renameat2(dirFd, a, dirFd, b, RENAME_EXCHANGE);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True iff `st` is the very file `backed` describes, content unchanged as far
// as its status tells: same inode, size, modification time and mode, one
// link (a second name would be a file the user's copy no longer covers).
// The status change time only when `withCtime`.
bool isBacked(const struct stat& st, const struct stat& backed, bool withCtime) {
  return S_ISREG(st.st_mode) && st.st_dev == backed.st_dev && st.st_ino == backed.st_ino &&
         st.st_size == backed.st_size && st.st_mode == backed.st_mode && st.st_nlink == 1 &&
         sameTime(st.st_mtim, backed.st_mtim) && (!withCtime || sameTime(st.st_ctim, backed.st_ctim));
}

// The file system has no exchange of two names.
bool exchangeUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTTY || err == EOPNOTSUPP; }

}  // namespace

void SetExchangeForTesting(ExchangeFunc f) { exchangeForTesting.store(f); }
void SetBeforeExchangeForTesting(BeforeExchangeHook hook) { beforeExchangeForTesting.store(hook); }

PutBackOutcome PutInPlaceIfUnchanged(const PutBackRequest& r, std::vector<std::string>* warnings, Error* err) {
  const std::string tempPath = JoinPath({r.dirPath, r.tempName});
  const std::string path = JoinPath({r.dirPath, r.name});
  const char* temp = r.tempName.c_str();
  const char* name = r.name.c_str();
  auto dropTemp = [&] {
    if (::unlinkat(r.dirFd, temp, 0) != 0 && errno != ENOENT) {
      warnings->push_back(fmt::format("temporary file {} not removed: {}", tempPath, std::strerror(errno)));
    }
  };

  // The result under the temporary name, whole and on disk.
  {
    UniqueFd out(::openat(r.dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.Valid()) {
      const int e = errno;
      *err = SysError("open", tempPath, e);
      return e == EEXIST ? PutBackOutcome::kNameTaken : PutBackOutcome::kUntouched;
    }
    UniqueFd in(::open(r.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    Error e = in.Valid() ? CopyFdToFd(in.Get(), r.source, out.Get(), tempPath) : SysError("open", r.source, errno);
    if (!e) e = ApplyAttrs(out.Get(), path, r.attrs, warnings);
    if (!e && ::fchmod(out.Get(), static_cast<mode_t>(r.mode)) != 0) e = SysError("chmod", tempPath, errno);
    if (!e && r.mtimeNs >= 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT},
                                        {static_cast<time_t>(r.mtimeNs / 1000000000), static_cast<long>(r.mtimeNs % 1000000000)}};
      if (::futimens(out.Get(), times) != 0) e = SysError("utimensat", tempPath, errno);
    }
    if (!e && ::fsync(out.Get()) != 0) e = SysError("fsync", tempPath, errno);
    if (!e && out.Close() != 0) e = SysError("close", tempPath, errno);
    if (e) {
      dropTemp();
      *err = std::move(e);
      return PutBackOutcome::kUntouched;
    }
  }
  CrashPoint("put-back-written");
  if (BeforeExchangeHook hook = beforeExchangeForTesting.load()) hook();

  auto flushFolder = [&] {
    if (::fsync(r.dirFd) != 0) {
      warnings->push_back(fmt::format("folder {} not flushed: {}", r.dirPath, std::strerror(errno)));
    }
  };

  // Written to in place since the backup (through the held descriptor: the
  // exchange below may set the status change time itself).
  struct stat now {};
  if (::fstat(r.heldFd, &now) != 0 || !isBacked(now, r.backed, true)) {
    dropTemp();
    return PutBackOutcome::kChanged;
  }

  if (exchange(r.dirFd, temp, name) != 0) {
    const int e = errno;
    if (!exchangeUnsupported(e)) {
      dropTemp();
      *err = SysError("rename", path, e);
      return PutBackOutcome::kUntouched;
    }
    // No exchange here: check, then rename over. A save in the moment
    // between the two is replaced.
    struct stat st {};
    if (::fstatat(r.dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !isBacked(st, r.backed, true)) {
      dropTemp();
      return PutBackOutcome::kChanged;
    }
    if (::renameat(r.dirFd, temp, r.dirFd, name) != 0) {
      const int re = errno;
      dropTemp();
      *err = SysError("rename", path, re);
      return PutBackOutcome::kUntouched;
    }
    flushFolder();
    return PutBackOutcome::kPlaced;
  }

  // What came out must be what was backed up.
  struct stat out {};
  if (::fstatat(r.dirFd, temp, &out, AT_SYMLINK_NOFOLLOW) == 0 && isBacked(out, r.backed, false)) {
    CrashPoint("put-back-exchanged");
    dropTemp();  // the original: its backup holds it
    flushFolder();
    return PutBackOutcome::kPlaced;
  }
  // Another file was there (a save by rename, a link swapped in): it goes
  // back to its name, and the result is dropped.
  if (exchange(r.dirFd, temp, name) == 0 || ::renameat(r.dirFd, temp, r.dirFd, name) == 0) {
    dropTemp();
    flushFolder();
    return PutBackOutcome::kChanged;
  }
  *err = Error(fmt::format("{}: the file found there is at {} and could not be put back: {}", path, tempPath,
                           std::strerror(errno)));
  return PutBackOutcome::kUnsettled;
}

}  // namespace util
