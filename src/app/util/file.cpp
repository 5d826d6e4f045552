#include "app/util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <memory>

#include "app/util/crash.h"
#include "app/util/path.h"

namespace util {

namespace {

constexpr mode_t kNewMode = 0777;           // less the umask, for directories and copies alike
constexpr size_t kCopyBuffer = 256 * 1024;  // read/write fallback buffer

FileInfo infoOf(const struct stat& st) {
  return FileInfo{static_cast<int64_t>(st.st_size), static_cast<uint32_t>(st.st_mode), MtimeNs(st),
                  S_ISDIR(st.st_mode)};
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  return ::close(Release());
}

Error MkdirAll(const std::string& dir, unsigned mode) {
  std::vector<std::string> missing;  // deepest first
  for (std::string p = dir;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return SysError("mkdir", p, ENOTDIR);
      break;
    }
    missing.push_back(p);
    std::string parent = DirName(p);
    if (parent == p) break;  // "." or "/" that cannot be stat'ed: let mkdir report it
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st;
    // Another thread or process may have made it in the meantime.
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return SysError("mkdir", *it, err);
  }
  return Error();
}

namespace {

// Copies from the current offsets of `in` to `out` until end of file.
Error copyBytes(int in, const std::string& src, int out, const std::string& dst) {
#ifdef __linux__
  // The kernel copies without a round trip through user space (and may share
  // extents on file systems that can). Any failure hands over to the plain
  // loop below, which continues from the offsets reached and names the side
  // that failed if the failure persists.
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file (the loop below sees it at once), or unsupported here
  }
#endif
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), kCopyBuffer);
    if (n == 0) return Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", src, errno);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return SysError("write", dst, errno);
      }
      done += w;
    }
  }
}

bool isImageName(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(last.substr(dot));
  if (ext.size() > 5) return false;
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

// One directory entry as the walk consumes it.
struct Entry {
  enum Kind : uint8_t { kDir, kImage, kOther, kFailed };
  std::string name;
  Kind kind;
  FileInfo info;  // kImage only
};

// A directory read by listDir, and the walk's position in it.
struct Listing {
  std::string prefix;  // the directory's cleaned path and "/", or "" for "."
  std::vector<Entry> entries;
  size_t next = 0;
};

// Reads the directory `dir` (a path): its entries in byte order of the names,
// each classified by its lstat status. Returns false when it cannot be read.
//
// Only the entries whose status matters are queried: those with an image
// name (their information is collected) and those whose type the directory
// listing does not tell. Directories and other files are classified by the
// listing's type field, which for a link is the link itself. The first entry
// is always queried, so a directory that can be listed but not searched
// (every query fails) still ends the walk at that entry. Short of entries
// vanishing while being listed, the outcome is that of querying every entry;
// skipping the rest keeps the walk close to the cost of a bare listing.
bool listDir(const std::string& dir, Listing* out, int* err) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    *err = errno;
    ::close(fd);
    return false;
  }
  std::vector<std::pair<std::string, unsigned char>> names;  // name, d_type
  for (;;) {
    errno = 0;
    const struct dirent* de = ::readdir(d);
    if (de == nullptr) break;
    const std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name, de->d_type);
  }
  if (errno != 0) {
    *err = errno;
    ::closedir(d);
    return false;
  }
  std::sort(names.begin(), names.end());

  // Cleaning dir once is enough: a name holds no slash and is neither "." nor
  // "..", so clean(dir + "/" + name) is clean(dir) joined plainly.
  const std::string base = CleanPath(dir);
  out->prefix = base == "." ? "" : base == "/" ? "/" : base + "/";
  out->entries.clear();
  out->entries.reserve(names.size());
  out->next = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    auto& [name, type] = names[i];
    Entry e{std::move(name), Entry::kOther, {}};
    const bool image = isImageName(e.name);
    if (image || type == DT_UNKNOWN || i == 0) {
      // Relative to the open directory: cheaper than resolving the full path.
      struct stat st;
      if (::fstatat(::dirfd(d), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        e.kind = Entry::kFailed;
        e.info.mode = static_cast<uint32_t>(errno);  // why, for the walk's report
        if (i == 0 && errno != ENOENT) {
          // Listable but not searchable: every other entry would fail the
          // same way, so the folder is reported once, as one.
          *err = errno;
          ::closedir(d);
          return false;
        }
      } else if (S_ISDIR(st.st_mode)) {
        e.kind = Entry::kDir;
      } else if (image) {
        e.kind = Entry::kImage;
        e.info = infoOf(st);
      }
    } else if (type == DT_DIR) {
      e.kind = Entry::kDir;
    }
    out->entries.push_back(std::move(e));
  }
  ::closedir(d);
  return true;
}

// Walks one directory tree depth first, in name order, without recursion (a
// deep tree costs heap, not stack). A folder or entry that cannot be read or
// queried is left out and reported in *skipped; the walk goes on with the
// rest. An entry gone between the listing and its query is left out silently.
void walkDir(const std::string& root, std::vector<std::pair<std::string, FileInfo>>* found,
             std::vector<SkippedEntry>* skipped) {
  std::vector<Listing> stack(1);
  int err = 0;
  if (!listDir(root, &stack.back(), &err)) {
    skipped->push_back({CleanPath(root), SysError("open", CleanPath(root), err)});
    return;
  }
  while (!stack.empty()) {
    Listing& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    Entry& e = top.entries[top.next++];
    switch (e.kind) {
      case Entry::kFailed: {
        const int why = static_cast<int>(e.info.mode);
        if (why != ENOENT) {
          const std::string path = top.prefix + e.name;
          skipped->push_back({path, SysError("stat", path, why)});
        }
        break;
      }
      case Entry::kDir: {
        Listing child;
        const std::string path = top.prefix + e.name;
        if (!listDir(path, &child, &err)) {
          if (err != ENOENT) skipped->push_back({path, SysError("open", path, err)});
          break;
        }
        stack.push_back(std::move(child));  // invalidates `top` and `e`
        break;
      }
      case Entry::kImage:
        found->emplace_back(top.prefix + e.name, e.info);
        break;
      case Entry::kOther:
        break;
    }
  }
}

}  // namespace

namespace {

// Copies `src` to `dst`, opened with `flags` (and O_WRONLY|O_CREAT|O_CLOEXEC),
// creating dst's folder when missing. With O_EXCL, a name already there is
// unlinked first and the open tried once more: unlinking never follows a link.
Error copyTo(const std::string& src, const std::string& dst, int flags, mode_t mode = kNewMode) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return SysError("open", src, errno);

  const std::string dir = DirName(dst);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = MkdirAll(dir)) return err;
  }

  // Declared after `in`, so it is closed first.
  flags |= O_WRONLY | O_CREAT | O_CLOEXEC;
  UniqueFd out(::open(dst.c_str(), flags, mode));
  if (out.Get() < 0 && errno == EEXIST && (flags & O_EXCL) != 0 && ::unlink(dst.c_str()) == 0) {
    out.Reset(::open(dst.c_str(), flags, mode));
  }
  if (out.Get() < 0) return SysError("open", dst, errno);
  return copyBytes(in.Get(), src, out.Get(), dst);
}

}  // namespace

Error CopyFile(const std::string& src, const std::string& dst) { return copyTo(src, dst, O_TRUNC); }

ImageFileMap GrepImages(const std::vector<std::string>& paths, std::vector<SkippedEntry>* skipped) {
  std::vector<SkippedEntry> ignored;
  if (skipped == nullptr) skipped = &ignored;
  // Collected in a vector and hashed once at the end: growing the map entry
  // by entry spends more time rehashing than the walk spends listing.
  std::vector<std::pair<std::string, FileInfo>> found;
  for (const auto& path : paths) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // A path that does not exist names nothing to skip; one that cannot be
      // looked at hides whatever lies behind it.
      if (errno != ENOENT && errno != ENOTDIR) skipped->push_back({path, SysError("stat", path, errno)});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walkDir(path, &found, skipped);
    } else if (isImageName(path)) {
      found.emplace_back(path, infoOf(st));  // kept as the caller spelled it
    }
  }
  ImageFileMap map;
  map.reserve(found.size());
  // A path reached twice keeps its latest information.
  for (auto& [path, info] : found) map.insert_or_assign(std::move(path), info);
  return map;
}

Error ReadFile(const std::string& path, std::vector<uint8_t>* out, int* errnum) {
  // Reports the failed call both ways.
  auto fail = [&](const char* op, int err) {
    if (errnum != nullptr) *errnum = err;
    return SysError(op, path, err);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return fail("open", errno);
  out->clear();
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", errno);
    }
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  return Error();
}

Error WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) return SysError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (fd.Close() != 0) return SysError("close", path, errno);
  return Error();
}

int64_t MtimeNs(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool SameFileUnchanged(const struct stat& now, const struct stat& then) {
  return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

namespace {

std::atomic<uint64_t> tempCounter{0};

// A name beside `path` for a temporary file: hidden, and with an extension
// no image walk collects, should a crash leave it behind.
std::string tempBeside(const std::string& path) {
  return JoinPath({DirName(path), "." + BaseName(path) + "." + std::to_string(::getpid()) + "-" +
                                      std::to_string(tempCounter.fetch_add(1)) + ".tmp"});
}

Error writeAll(int fd, const std::string& path, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error syncFd(int fd, const std::string& path) {
#if defined(__APPLE__)
  const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
  const int rc = ::fsync(fd);
#endif
  if (rc != 0) return SysError("fsync", path, errno);
  return Error();
}

// Renames the flushed temporary file over `dst` and flushes the directory,
// so the new name survives a crash. Removes the temporary file on failure.
Error commitTemp(const std::string& temp, const std::string& dst) {
  if (::rename(temp.c_str(), dst.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return SysError("rename", dst, err);
  }
  return SyncPath(DirName(dst));
}

}  // namespace

std::string TempNameIn(const std::string& dir) {
  return JoinPath({dir, ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(tempCounter.fetch_add(1))});
}

Error SyncPath(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return SysError("open", path, errno);
  return syncFd(fd.Get(), path);
}

Error WriteFileDurably(const std::string& path, std::string_view data, unsigned mode, const std::string& tempName) {
  const std::string temp = tempName.empty() ? tempBeside(path) : tempName;
  Error err;
  {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::open(temp.c_str(), kFlags, mode));
    // A leftover of a crashed run under the same name (the same process id
    // comes back after a restart), or a planted link: unlinked, not followed.
    if (!fd.Valid() && errno == EEXIST && ::unlink(temp.c_str()) == 0) fd.Reset(::open(temp.c_str(), kFlags, mode));
    if (fd.Get() < 0) return SysError("open", temp, errno);
    err = writeAll(fd.Get(), temp, data.data(), data.size());
    if (!err) err = syncFd(fd.Get(), temp);
  }
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  return commitTemp(temp, path);
}

Error CopyFileDurably(const std::string& src, const std::string& temp, const std::string& dst,
                      const char* crashPoint, unsigned mode) {
  // The temporary name may lie in a folder others can write (the cache
  // directory defaults to /tmp): a link or file planted under it is replaced,
  // never written through, and so is a leftover of a crashed run (the same
  // process id comes back after a restart).
  Error err = copyTo(src, temp, O_EXCL | O_NOFOLLOW, mode);
  if (!err) err = SyncPath(temp);
  if (!err && crashPoint != nullptr) CrashPoint(crashPoint);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  return commitTemp(temp, dst);
}

Error CopyFdToFd(int in, const std::string& inName, int out, const std::string& outName) {
  if (::lseek(in, 0, SEEK_SET) != 0) return SysError("seek", inName, errno);
  return copyBytes(in, inName, out, outName);
}

Error CopyFdToNewFile(int in, const std::string& inName, const std::string& dst, unsigned mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out(::open(dst.c_str(), kFlags, static_cast<mode_t>(mode)));
  if (!out.Valid()) return SysError("open", dst, errno);
  if (Error err = CopyFdToFd(in, inName, out.Get(), dst)) return err;
  if (out.Close() != 0) return SysError("close", dst, errno);
  return Error();
}

Error CopyFdDurably(int in, const std::string& inName, const std::string& temp, const std::string& dst,
                    const char* crashPoint, unsigned mode) {
  Error err;
  {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // As in CopyFileDurably: a link or leftover at the temporary name is
    // removed, never written through.
    UniqueFd out(::open(temp.c_str(), kFlags, static_cast<mode_t>(mode)));
    if (!out.Valid() && errno == EEXIST && ::unlink(temp.c_str()) == 0) {
      out.Reset(::open(temp.c_str(), kFlags, static_cast<mode_t>(mode)));
    }
    if (!out.Valid()) return SysError("open", temp, errno);
    err = CopyFdToFd(in, inName, out.Get(), temp);
    if (!err) err = syncFd(out.Get(), temp);
    if (!err && out.Close() != 0) err = SysError("close", temp, errno);
  }
  if (!err && crashPoint != nullptr) CrashPoint(crashPoint);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  return commitTemp(temp, dst);
}

Error ReplaceFileDurably(const std::string& src, const std::string& dst, unsigned mode, const int64_t* mtimeNs,
                         bool mayRewriteInPlace, const FileAttrs* attrs, std::vector<std::string>* warnings,
                         const struct stat* expected) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.Get() < 0) return SysError("open", src, errno);

  // Applies the mode and time to the finished copy and flushes it.
  std::vector<std::string> ignored;
  auto finish = [&](int fd, const std::string& name) -> Error {
    if (attrs != nullptr) {
      if (Error e = ApplyAttrs(fd, dst, *attrs, warnings != nullptr ? warnings : &ignored)) return e;
    }
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return SysError("chmod", name, errno);
    if (mtimeNs != nullptr) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(*mtimeNs / 1000000000);
      times[1].tv_nsec = static_cast<long>(*mtimeNs % 1000000000);
      if (::futimens(fd, times) != 0) return SysError("utimes", name, errno);
    }
    return syncFd(fd, name);
  };

  const std::string temp = TempNameIn(DirName(dst));
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Valid()) {
    const int err = errno;
    if (!mayRewriteInPlace || (err != EACCES && err != EPERM && err != EROFS)) return SysError("open", temp, err);
    // No file can be made in that folder: rewrite the file in place. The
    // source still holds every byte, so a failure here loses nothing.
    UniqueFd inPlace(::open(dst.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!inPlace.Valid()) return SysError("open", dst, errno);
    if (Error e = copyBytes(in.Get(), src, inPlace.Get(), dst)) return e;
    return finish(inPlace.Get(), dst);
  }
  Error err = copyBytes(in.Get(), src, out.Get(), temp);
  if (!err) err = finish(out.Get(), temp);
  if (!err) CrashPoint("copied-back-unrenamed");
  out.Reset();
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  if (expected != nullptr) {
    // The copy took as long as the original is big: whatever was saved at
    // the name meanwhile is not ours to replace.
    struct stat now {};
    if (::lstat(dst.c_str(), &now) != 0 || !SameFileUnchanged(now, *expected)) {
      ::unlink(temp.c_str());
      return Error(std::string(kErrChangedMeanwhile) + dst);
    }
  }
  return commitTemp(temp, dst);
}

Error SameContent(const std::string& a, const std::string& b, bool* same) {
  *same = false;
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fa.Get() < 0) return SysError("open", a, errno);
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fb.Get() < 0) return SysError("open", b, errno);
  struct stat sa, sb;
  if (::fstat(fa.Get(), &sa) != 0) return SysError("stat", a, errno);
  if (::fstat(fb.Get(), &sb) != 0) return SysError("stat", b, errno);
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return Error();
  std::unique_ptr<char[]> x(new char[kCopyBuffer]), y(new char[kCopyBuffer]);
  // Reads exactly `want` bytes unless the file ends first.
  auto readFull = [](int fd, char* buf, size_t want, size_t* got) -> bool {
    *got = 0;
    while (*got < want) {
      const ssize_t n = ::read(fd, buf + *got, want - *got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      *got += static_cast<size_t>(n);
    }
    return true;
  };
  for (;;) {
    size_t na = 0, nb = 0;
    if (!readFull(fa.Get(), x.get(), kCopyBuffer, &na)) return SysError("read", a, errno);
    if (!readFull(fb.Get(), y.get(), kCopyBuffer, &nb)) return SysError("read", b, errno);
    if (na != nb || std::memcmp(x.get(), y.get(), na) != 0) return Error();
    if (na == 0) break;
  }
  *same = true;
  return Error();
}

}  // namespace util
