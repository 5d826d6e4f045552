#include "app/web/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/util/path.h"
#include "app/util/strings.h"
#include "app/web/http/query.h"

namespace web {
namespace {

// Only the text from the last dot on is compared, so "a.PNG" and a bare ".png" pass, while
// "a.png.bak" fails.
bool isImageName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  // Without the cast to unsigned char, a byte above 0x7F could reach tolower as a negative value,
  // which is undefined.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = util::Utf8SequenceLength(s, i);
    // A length of 0 marks an invalid sequence; going on with it would leave i where it is and loop
    // forever.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A listing error in the words the page shows.
util::Error folderError(std::string_view op, const std::string& path, int errnum) {
  switch (errnum) {
    case ENOENT:
    case ELOOP: return util::Error(kErrNoSuchFolder);
    case ENOTDIR: return util::Error(kErrNotAFolder);
    case EACCES:
    case EPERM: return util::Error(kErrFolderForbidden);
    default: return util::SysError(op, path, errnum);
  }
}

// closedir also closes the descriptor that was given to fdopendir, so a descriptor held by a
// DirPtr must not be closed separately.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

enum class Kind { kOther, kFolder, kFile };

// What the entry `e` of the directory `dirFd` is once links are followed
// (a link to nothing, or to something unreadable, is kOther).
Kind kindOf(int dirFd, const dirent& e) {
  unsigned char type = e.d_type;
  struct stat st {};
  // Some file systems report DT_UNKNOWN for every entry. The query that does not follow links
  // recovers the type, so that a link still reaches the second query below.
  if (type == DT_UNKNOWN) {
    if (::fstatat(dirFd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kOther;
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
  }
  if (type == DT_DIR) return Kind::kFolder;
  if (type == DT_REG) return Kind::kFile;
  // With flag 0 the query follows the link, so a dangling or looping link fails here and gives
  // kOther.
  if (type != DT_LNK || ::fstatat(dirFd, e.d_name, &st, 0) != 0) return Kind::kOther;
  return S_ISDIR(st.st_mode) ? Kind::kFolder : S_ISREG(st.st_mode) ? Kind::kFile : Kind::kOther;
}

bool isDots(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Counts the images directly in the directory read through `dir`, up to
// `cap`, reading at most *budget entries (and taking them off it). Returns
// true iff counting stopped before the end.
bool countImages(DIR* dir, int64_t cap, size_t* budget, int64_t* images) {
  const int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (isDots(e->d_name)) continue;
    // Tested only once a further entry has been read, so a directory that ends just as the budget
    // reaches 0 still counts as complete.
    if (*budget == 0) return true;
    --*budget;
    // The name first: most entries are not images and need no status query.
    if (!isImageName(e->d_name) || kindOf(fd, *e) != Kind::kFile) continue;
    // With a cap of 1000, exactly 1000 images return false; the 1001st returns true and leaves
    // *images at 1000.
    if (*images >= cap) return true;
    ++*images;
  }
  return false;
}

}  // namespace

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  // getpwuid_r stores the strings that pw points to in this buffer, so it must live until pw_dir
  // is copied into the result.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing account entry is reported as success with found left null, so both have to be
  // tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

// An error return after the path is resolved leaves *out partly filled, so callers must test the
// error before reading the listing.
util::Error ListFolder(const std::string& path, bool hidden, const FolderLimits& limits, FolderListing* out) {
  *out = FolderListing();
  // A NUL would end the path early for the system calls: another folder.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return util::Error(kErrFolderNotAbsolute);
  }
  // With a null second argument realpath allocates its result, hence the free after the copy.
  // Parent is then derived from the resolved path, not from the one asked for.
  char* real = ::realpath(util::CleanPath(path).c_str(), nullptr);
  if (real == nullptr) return folderError("realpath", path, errno);
  out->Path = real;
  std::free(real);
  if (out->Path != "/") out->Parent = util::DirName(out->Path);

  // O_DIRECTORY makes opening a plain file fail with ENOTDIR, which folderError turns into
  // kErrNotAFolder.
  const int fd = ::open(out->Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return folderError("open", out->Path, errno);
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    // fdopendir takes the descriptor over only when it succeeds, so it is closed by hand here.
    // errno is saved first because close may change it.
    const int err = errno;
    ::close(fd);
    return folderError("fdopendir", out->Path, err);
  }

  // The folder itself: its sub-folders and its own images.
  size_t budget = limits.scanBudget;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;  // readdir tells its end from its failure only by errno
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return folderError("readdir", out->Path, errno);
      break;
    }
    if (isDots(e->d_name)) continue;
    if (budget == 0) {
      out->Truncated = true;
      break;
    }
    --budget;
    const bool image = isImageName(e->d_name);
    // Skipping dot names here saves a status query. A dot name that is an image goes on, because
    // images are counted whatever `hidden` says.
    if (!image && e->d_name[0] == '.' && !hidden) continue;
    const Kind kind = kindOf(fd, *e);
    // The dot is tested again because a folder named ".x.png" passes the earlier test.
    if (kind == Kind::kFolder && (hidden || e->d_name[0] != '.')) {
      names.emplace_back(e->d_name);
    } else if (kind == Kind::kFile && image) {
      // Unlike countImages, the scan goes on past the cap, since sub-folders may still follow.
      if (out->Images < limits.countCap) {
        ++out->Images;
      } else {
        out->Capped = true;
      }
    }
  }
  if (out->Truncated) out->Capped = true;  // entries left unread may be images

  // Sorting before the cut keeps the first names in byte order instead of whichever ones readdir
  // happened to return first.
  std::sort(names.begin(), names.end());
  if (names.size() > limits.maxFolders) {
    names.resize(limits.maxFolders);
    out->Truncated = true;
  }
  out->Folders.reserve(names.size());
  for (std::string& name : names) {
    FolderEntry entry;
    // Must come before the name is moved into entry.Name below.
    entry.ValidName = validUtf8(name);
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirPtr subDir(sub >= 0 ? ::fdopendir(sub) : nullptr);
    if (!subDir) {
      // A valid descriptor gets here only when fdopendir failed and so did not take it over.
      if (sub >= 0) ::close(sub);
      entry.Readable = false;
    } else {
      // Once the budget is used up, each later sub-folder with entries comes back at once with 0
      // images and Capped set: it stays in the list, only its count is missing.
      entry.Capped = countImages(subDir.get(), limits.countCap, &budget, &entry.Images);
    }
    out->Truncated = out->Truncated || entry.Capped;
    entry.Name = std::move(name);
    out->Folders.push_back(std::move(entry));
  }
  out->Truncated = out->Truncated || out->Capped;
  return {};
}

DeepCount CountDeep(const std::string& path, const FolderLimits& limits) {
  DeepCount out;
  const auto deadline = std::chrono::steady_clock::now() + limits.deepTime;
  size_t budget = limits.deepBudget;
  // Depth first in byte order of the names, as the include's walk: a stack of
  // open folders, each with its entries read and sorted up front.
  struct Open {
    DirPtr dir;
    std::vector<std::pair<std::string, unsigned char>> entries;  // name, d_type
    size_t next = 0;
  };
  std::vector<Open> stack;
  // Reads the folder `fd` (taken over) onto the stack; false when it cannot be read.
  auto push = [&](int fd) {
    if (fd < 0) return false;
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return false;
    }
    Open o;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) return false;
        break;
      }
      if (isDots(e->d_name)) continue;
      if (budget == 0) {
        out.Capped = true;
        break;
      }
      --budget;
      o.entries.emplace_back(e->d_name, e->d_type);
    }
    std::sort(o.entries.begin(), o.entries.end());
    o.dir = std::move(dir);
    stack.push_back(std::move(o));
    return true;
  };
  if (!push(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) return out;
  size_t sinceClock = 255;  // the clock is read at the first entry, then every 256
  while (!stack.empty() && !out.Capped) {
    if (++sinceClock == 256) {
      sinceClock = 0;
      if (std::chrono::steady_clock::now() >= deadline) {
        out.Capped = true;
        break;
      }
    }
    Open& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const auto& [name, type] = top.entries[top.next++];
    const int fd = ::dirfd(top.dir.get());
    const bool image = isImageName(name);
    if (!image && type != DT_DIR && type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;  // the include's walk ends here too
    if (S_ISDIR(st.st_mode)) {
      // Invalidates `top`; a folder that cannot be read ends the walk, as it ends the include's.
      if (!push(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) break;
      continue;
    }
    if (!image) continue;
    // A link counts when it leads to a regular file, as the include takes it.
    if (S_ISLNK(st.st_mode) && ::fstatat(fd, name.c_str(), &st, 0) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    ++out.Images;
    out.Bytes += st.st_size;
  }
  return out;
}

int FolderErrorStatus(const util::Error& err) {
  if (err.Is(kErrFolderNotAbsolute) || err.Is(kErrFolderBadQuery)) return 400;
  if (err.Is(kErrNoSuchFolder) || err.Is(kErrNotAFolder)) return 404;
  if (err.Is(kErrFolderForbidden)) return 403;
  // kErrNoHome and other system errors match none of the tests above and end here.
  return 500;
}

void Folders(http::Context& c) {
  http::Query query;
  util::Error err;
  FolderListing listing;
  if (!query.Parse(c.Req().rawQuery)) {
    err = util::Error(kErrFolderBadQuery);
  } else {
    std::string path(query.Get("path").value_or(""));
    if (path.empty()) path = HomeFolder();
    if (path.empty()) {
      err = util::Error(kErrNoHome);
    } else {
      err = ListFolder(path, query.Get("hidden") == "1", FolderLimits(), &listing);
    }
  }
  const bool deep = !err && query.Get("deep") == "1";
  if (err) {
    // The page shows the text as it is; the request log names it too.
    c.AddError(err.Message(), http::ErrorKind::kPrivate);
    c.Status(FolderErrorStatus(err));
    c.SetHeader("Content-Type", "text/plain; charset=utf-8");
    c.SetHeader("X-Content-Type-Options", "nosniff");
    c.Write(err.Message() + "\n");
    return;
  }

  http::Json::Array folders;
  folders.reserve(listing.Folders.size());
  for (const FolderEntry& f : listing.Folders) {
    http::Json::Object o{{"name", f.Name}, {"images", f.Images}};
    if (f.Capped) o["capped"] = true;
    if (!f.ValidName) o["notUtf8"] = true;
    if (!f.Readable) o["unreadable"] = true;
    folders.emplace_back(std::move(o));
  }
  http::Json::Object reply;
  reply.emplace("folders", std::move(folders));
  reply.emplace("images", listing.Images);
  if (listing.Capped) reply.emplace("capped", true);
  if (deep) {
    const DeepCount d = CountDeep(listing.Path, FolderLimits());
    reply.emplace("deep", http::Json::Object{{"bytes", d.Bytes}, {"capped", d.Capped}, {"images", d.Images}});
  }
  reply.emplace("parent", listing.Parent.empty() ? http::Json() : http::Json(listing.Parent));
  reply.emplace("path", listing.Path);
  reply.emplace("truncated", listing.Truncated);
  c.JSON(200, http::Json(std::move(reply)));
}

}  // namespace web
