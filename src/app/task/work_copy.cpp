#include "app/task/work_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "app/task/log.h"
#include "app/util/file.h"
#include "app/util/path.h"

namespace task {
namespace {

std::atomic<uint64_t> jobCounter{0};

constexpr std::string_view kJobPrefix = "job-";

// A job folder's name: "job-", the process id, "-" and a counter.
bool isJobFolderName(std::string_view name) {
  if (!name.starts_with(kJobPrefix)) return false;
  name.remove_prefix(kJobPrefix.size());
  const size_t dash = name.find('-');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// Removes what lies in the open folder `dirFd` (named `path`), depth first,
// never following a link; with `only`, just the entries it names there (and
// all they hold), the others' names going to *others. Keeps the first
// failure in *first.
void emptyFolder(int dirFd, const std::string& path, util::Error* first, bool (*only)(std::string_view) = nullptr,
                 std::vector<std::string>* others = nullptr) {
  // fdopendir takes the descriptor over; the walk needs one of its own.
  const int own = ::dup(dirFd);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (d == nullptr) {
    if (own >= 0) ::close(own);
    if (!*first) *first = util::SysError("open", path, errno);
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  while (const struct dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    if (only != nullptr && !only(name)) {
      if (others != nullptr) others->push_back(name);
      continue;
    }
    struct stat st {};
    const bool isDir = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(name, isDir);
  }
  ::closedir(d);
  for (const auto& [name, isDir] : entries) {
    const std::string child = util::JoinPath({path, name});
    if (isDir) {
      util::UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.Valid()) {
        if (!*first) *first = util::SysError("open", child, errno);
        continue;
      }
      emptyFolder(sub.Get(), child, first);
    }
    if (::unlinkat(dirFd, name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT && !*first) {
      *first = util::SysError("remove", child, errno);
    }
  }
}

}  // namespace

std::string JobsDir(const std::string& cacheDir) { return util::JoinPath({cacheDir, "jobs"}); }

util::Error WorkCopy::Make(const std::string& cacheDir, int fd, const std::string& source, const std::string& ext) {
  const std::string jobs = JobsDir(cacheDir);
  if (util::Error err = util::MkdirAll(jobs, util::kPrivateDirMode)) return err;
  // A folder of its own, made here and now (mkdir never reuses one): no
  // name in it can have been planted or linked before.
  for (;;) {
    std::string dir =
        util::JoinPath({jobs, std::string(kJobPrefix) + std::to_string(::getpid()) + "-" +
                                       std::to_string(jobCounter.fetch_add(1))});
    if (::mkdir(dir.c_str(), util::kPrivateDirMode) == 0) {
      dir_ = std::move(dir);
      break;
    }
    if (errno != EEXIST) return util::SysError("mkdir", dir, errno);  // EEXIST: a leftover of a run of the same pid
  }
  const std::string file = util::JoinPath({dir_, "image." + ext});
  if (util::Error err = util::CopyFdToNewFile(fd, source, file, util::kPrivateFileMode)) return err;
  file_ = file;
  return util::Error::Ok();
}

WorkCopy::~WorkCopy() {
  if (dir_.empty()) return;
  util::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  util::Error err;
  if (dir.Valid()) emptyFolder(dir.Get(), dir_, &err);
  if (!err && ::rmdir(dir_.c_str()) != 0) err = util::SysError("remove", dir_, errno);
  if (err) log.Warning("job folder {} not removed: {}", dir_, err);
}

util::Error EmptyJobsDir(const std::string& cacheDir) {
  const std::string jobs = JobsDir(cacheDir);
  util::UniqueFd dir(::open(jobs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return errno == ENOENT ? util::Error::Ok() : util::SysError("open", jobs, errno);
  // Only what has a job folder's name ("job-PID-N") goes: a cache directory
  // named by hand may be a folder that already held a "jobs" of the user's.
  std::vector<std::string> others;
  util::Error err;
  emptyFolder(dir.Get(), jobs, &err, isJobFolderName, &others);
  for (const std::string& name : others) {
    log.Warning("{} is not a job's folder: left as it is", util::JoinPath({jobs, name}));
  }
  return err;
}

}  // namespace task
