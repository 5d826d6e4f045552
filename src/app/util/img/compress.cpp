#include "app/util/img/compress.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/util/file.h"
#include "app/util/img/log.h"
#include "app/util/path.h"
#include "app/util/strings.h"
#include "app/util/subprocess.h"

namespace img {
namespace {

std::atomic<int64_t> toolTimeoutMs{std::chrono::milliseconds(std::chrono::minutes(10)).count()};

// The tools directory as an absolute path: the child runs inside it, so a
// relative one would otherwise be taken against itself.
std::string absoluteBinDir(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return util::CleanPath(dir);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return util::CleanPath(dir);  // the start will report it
  return util::JoinPath({cwd, dir});
}

std::string_view asText(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each job runs its tools one after the other on a thread of its own, so the
// message of its last failed tool can wait here until the job reports it.
thread_local std::string lastToolMessage;

// "<tool>: <the last line it wrote to standard error>", or the run's error
// when it wrote nothing; short enough to show beside a file name.
std::string toolMessage(std::string_view name, std::string_view err, std::string_view fallback) {
  constexpr size_t kMaxLine = 200;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.remove_suffix(1);
  if (const size_t nl = err.find_last_of('\n'); nl != std::string_view::npos) err.remove_prefix(nl + 1);
  while (!err.empty() && err.front() == ' ') err.remove_prefix(1);
  std::string line = util::EscapeControls(err);
  if (line.empty()) line = std::string(fallback);
  if (line.size() > kMaxLine) line = line.substr(0, kMaxLine) + "…";
  return std::string(name) + ": " + line;
}

}  // namespace

std::string TakeToolMessage() { return std::exchange(lastToolMessage, std::string()); }

void SetToolTimeoutForTesting(std::chrono::milliseconds limit) { toolTimeoutMs.store(limit.count()); }

size_t WarnAboutMissingTools(const std::string& toolsDir) {
  const std::string binDir = absoluteBinDir(toolsDir);
  size_t warnings = 0;
  for (std::string_view name : kToolNames) {
    const std::string program = util::JoinPath({binDir, name});
    struct stat st {};
    // stat follows links: the tools directory may hold links to installed tools.
    if (::stat(program.c_str(), &st) != 0) {
      log.Warning("tool {} not found in the tools directory {}: {}", name, binDir, std::strerror(errno));
      ++warnings;
    } else if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
      log.Warning("tool {} in the tools directory {} is not an executable file", name, binDir);
      ++warnings;
    }
  }
  return warnings;
}

namespace {

// execute(), with the tool's standard output sent to `stdoutFd` when that is
// not negative (then *out stays empty).
util::Error run(const std::string& toolsDir, const std::string& name, const std::vector<std::string>& args,
                int stdoutFd, std::vector<uint8_t>* out) {
  if (out != nullptr) out->clear();
  const std::string binDir = absoluteBinDir(toolsDir);
  const std::string program = util::JoinPath({binDir, name});

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());

  // A tool gone wrong may print without end: keep only the tail of it.
  util::ProcessOptions options;
  options.limit = std::chrono::milliseconds(toolTimeoutMs.load());
  options.keepBytes = kMaxToolOutput;
  options.stdoutFd = stdoutFd;
  util::ProcessOutput output;
  lastToolMessage.clear();
  util::Error err = util::RunProcess(program, argv, binDir, options, &output);
  if (err) {
    log.Error("[CMD] {} : {}", program, asText(output.err));
    lastToolMessage = toolMessage(name, asText(output.err), err.Message());
    return err;
  }
  if (!output.err.empty()) {
    log.Error("[TOOL] Err {} : {}", program, util::BytesToString(output.out));
    lastToolMessage = toolMessage(name, asText(output.err), "");
    return util::Error(std::string(asText(output.err)));
  }
  if (out != nullptr) *out = std::move(output.out);
  return util::Error::Ok();
}

std::atomic<uint64_t> tempCounter{0};

// A name beside `target` for a file of our own: hidden, and not ending in an
// image suffix, so that an include of the folder never takes it for an image.
std::string tempBeside(const std::string& target) {
  return util::JoinPath({util::DirName(target), "." + util::BaseName(target) + ".cjpeg-" +
                                                    std::to_string(::getpid()) + "-" +
                                                    std::to_string(tempCounter.fetch_add(1)) + ".tmp"});
}

}  // namespace

util::Error execute(const std::string& binDir, const std::string& name, const std::vector<std::string>& args,
                    std::vector<uint8_t>* out) {
  return run(binDir, name, args, -1, out);
}

util::Error Pngquant(const std::string& binDir, const std::string& path) {
  return Pngquant(binDir, path, 10, 98);
}

util::Error Pngquant(const std::string& binDir, const std::string& path, int minQuality, int maxQuality) {
  // Numbers only, whatever the caller checked: the text is one argument.
  const std::string quality = std::to_string(std::clamp(minQuality, 0, 100)) + "-" +
                              std::to_string(std::clamp(maxQuality, 0, 100));
  return run(binDir, "pngquant-mod", {path, "--output=" + path, "--quality=" + quality, "-f"}, -1, nullptr);
}

util::Error Advpng(const std::string& binDir, const std::string& path) {
  return run(binDir, "advpng", {"-z", "-3", path}, -1, nullptr);
}

util::Error Advdef(const std::string& binDir, const std::string& path) {
  return run(binDir, "advdef", {"-z", "-3", path}, -1, nullptr);
}

namespace {

// Runs a tool that writes the new JPEG file to its standard output, and
// puts that in place of `path` (see Cjpeg).
util::Error replaceFromStdout(const std::string& binDir, const std::string& tool,
                              const std::vector<std::string>& args, const std::string& path) {
  // The tool read a relative path inside the tools directory; replace that same file.
  const std::string target =
      !path.empty() && path[0] == '/' ? path : util::JoinPath({absoluteBinDir(binDir), path});
  const std::string temp = tempBeside(target);
  // 0666 less the umask, as a missing image is created; an existing one's bits follow.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return util::SysError("open", temp, errno);
  util::Error err = run(binDir, tool, args, fd, nullptr);
  struct stat st {};
  if (!err && ::fstat(fd, &st) != 0) err = util::SysError("stat", temp, errno);
  // Writing nothing would pass for a fine compression and destroy the image.
  if (!err && st.st_size == 0) err = util::Error(std::string(kErrEmptyOutput));
  if (!err && ::stat(target.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) {
    err = util::SysError("chmod", temp, errno);
  }
  // On disk before it takes the image's name: a crash must not leave the
  // name on a file whose data never got there.
  if (!err && ::fsync(fd) != 0) err = util::SysError("fsync", temp, errno);
  if (::close(fd) != 0 && !err) err = util::SysError("close", temp, errno);
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = util::SysError("rename", target, errno);
  if (err) ::unlink(temp.c_str());
  return err;
}

}  // namespace

util::Error Cjpeg(const std::string& binDir, const std::string& path) { return Cjpeg(binDir, path, 67); }

util::Error Cjpeg(const std::string& binDir, const std::string& path, int quality) {
  return replaceFromStdout(binDir, "cjpeg-mod",
                           {"-optimize", "-quality", std::to_string(std::clamp(quality, 1, 100)), "-sample", "1x1",
                            "-quant-table", "3", path},
                           path);
}

util::Error Jpegtran(const std::string& binDir, const std::string& path) {
  return replaceFromStdout(binDir, "jpegtran", {"-copy", "all", "-optimize", path}, path);
}

}  // namespace img
