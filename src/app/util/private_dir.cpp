#include "app/util/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "app/util/file.h"
#include "app/util/path.h"
#include "app/util/trusted_path.h"

namespace util {
namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr std::string_view kFolderKind = "cache folder";

Error problem(std::string_view kind, const std::string& path, std::string_view what, const std::string& detail = "") {
  if (detail.empty()) return Error(fmt::format("{} {} {}", kind, path, what));
  return Error(fmt::format("{} {} {} ({})", kind, path, what, detail));
}

Error prepareCacheDir(const std::string& dir) {
  constexpr std::string_view kKind = "cache directory";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysError("stat", dir, errno);
    if (Error err = MkdirAll(DirName(dir))) return err;
    if (::mkdir(dir.c_str(), kPrivateMode) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
    if (::stat(dir.c_str(), &st) != 0) return SysError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return problem(kKind, dir, kErrFolderNotDir);
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) {
    return problem(kKind, dir, kErrFolderOwner, fmt::format("uid {}; the service runs as uid {}", st.st_uid, self));
  }
  if (OpenToOtherAccounts(st.st_mode, st.st_gid)) {
    return problem(kKind, dir, kErrCacheDirShared, fmt::format("mode {:04o}", st.st_mode & 07777));
  }
  return {};
}

// Checks what lies at `path` without changing anything. *exists tells
// whether something does; *st is its lstat then.
Error checkFolder(const std::string& path, struct stat* st, bool* exists, std::string_view kind = kFolderKind) {
  *exists = ::lstat(path.c_str(), st) == 0;
  if (!*exists) return errno == ENOENT ? Error() : SysError("lstat", path, errno);
  // Nothing here is followed or trusted: a link or a folder of another
  // account would let that account choose where backups go and what the
  // start-up's recovery acts on.
  if (S_ISLNK(st->st_mode)) {
    return problem(kind, path, kErrFolderIsLink,
                   kind == kFolderKind ? "remove it, or choose another -cacheDir" : "remove it");
  }
  if (!S_ISDIR(st->st_mode)) return problem(kind, path, kErrFolderNotDir);
  const uid_t self = ::geteuid();
  if (st->st_uid != self) {
    return problem(kind, path, kErrFolderOwner, fmt::format("uid {}; the service runs as uid {}", st->st_uid, self));
  }
  return {};
}

// Creates the folder checked by checkFolder when missing, or closes it.
Error makePrivate(const std::string& path, struct stat st, bool exists, std::vector<std::string>* warnings,
                  std::string_view kind = kFolderKind) {
  if (!exists) {
    if (::mkdir(path.c_str(), kPrivateMode) == 0) {
      if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
    } else if (errno != EEXIST) {
      return SysError("mkdir", path, errno);
    } else if (Error err = checkFolder(path, &st, &exists, kind)) {  // made by someone else meanwhile
      return err;
    }
  }
  const bool created = !exists;
  // A folder made under a permissive umask (by earlier versions, or by
  // mkdir's mode less an odd umask just now) is closed.
  const bool open = (st.st_mode & 077) != 0;
  if (!open && (!created || (st.st_mode & 0777) == kPrivateMode)) return {};
  // Through a descriptor of the very folder checked: a rename in between
  // cannot turn the change onto something else.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return SysError("open", path, errno);
  struct stat now {};
  if (::fstat(fd.Get(), &now) != 0) return SysError("stat", path, errno);
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || now.st_uid != ::geteuid()) {
    return Error(fmt::format("{} {} changed while it was checked", kind, path));
  }
  if (::fchmod(fd.Get(), kPrivateMode) != 0) return SysError("chmod", path, errno);
  if (open && !created) {
    warnings->push_back(
        fmt::format("{} {} was open to other accounts (mode {:04o}): set to 0700", kind, path, st.st_mode & 07777));
  }
  return {};
}

}  // namespace

Error CheckPrivateCacheDirs(const std::string& cacheDir) {
  if (Error err = prepareCacheDir(cacheDir)) return err;
  for (std::string_view folder : kPrivateCacheFolders) {
    const std::string path = JoinPath({cacheDir, folder});
    struct stat st {};
    bool exists = false;
    if (Error err = checkFolder(path, &st, &exists)) return err;
  }
  return {};
}

Error PreparePrivateCacheDirs(const std::string& cacheDir, std::vector<std::string>* warnings) {
  if (Error err = prepareCacheDir(cacheDir)) return err;
  // Every folder is checked before any is made or changed: a refused
  // start-up leaves the cache directory as it found it.
  constexpr size_t kCount = std::size(kPrivateCacheFolders);
  std::string paths[kCount];
  struct stat st[kCount] = {};
  bool exists[kCount] = {};
  for (size_t i = 0; i < kCount; ++i) {
    paths[i] = JoinPath({cacheDir, kPrivateCacheFolders[i]});
    if (Error err = checkFolder(paths[i], &st[i], &exists[i])) return err;
  }
  for (size_t i = 0; i < kCount; ++i) {
    if (Error err = makePrivate(paths[i], st[i], exists[i], warnings)) return err;
  }
  return {};
}

Error PreparePrivateFolder(const std::string& path, std::string_view kind, std::vector<std::string>* warnings) {
  if (Error err = CheckFoldersDownTo(path, false, kind)) return err;
  if (Error err = MkdirAll(DirName(path))) return err;
  struct stat st {};
  bool exists = false;
  if (Error err = checkFolder(path, &st, &exists, kind)) return err;
  return makePrivate(path, st, exists, warnings, kind);
}

}  // namespace util
