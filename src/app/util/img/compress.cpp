#include "app/util/img/compress.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <iterator>
#include <string_view>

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

}  // namespace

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
                int stdoutFd, std::vector<uint8_t>* out, double cost = -1, bool lastOfChain = false) {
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
  options.shareCost = cost;
  options.shareCostIsOwn = lastOfChain;  // the chain's cost from here on is this tool's own
  util::ProcessOutput output;
  util::Error err = util::RunProcess(program, argv, binDir, options, &output);
  if (err) {
    log.Error("[CMD] {} : {}", program, asText(output.err));
    return err;
  }
  if (!output.err.empty()) {
    log.Error("[TOOL] Err {} : {}", program, util::BytesToString(output.out));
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

util::Error Pngquant(const std::string& binDir, const std::string& path, double cost) {
  return Pngquant(binDir, path, 10, 98, cost);
}

util::Error Pngquant(const std::string& binDir, const std::string& path, int minQuality, int maxQuality,
                     double cost) {
  // Numbers only, whatever the caller checked: the text is one argument.
  const std::string quality = std::to_string(std::clamp(minQuality, 0, 100)) + "-" +
                              std::to_string(std::clamp(maxQuality, 0, 100));
  return run(binDir, "pngquant-mod", {path, "--output=" + path, "--quality=" + quality, "-f"}, -1, nullptr, cost);
}

util::Error Advpng(const std::string& binDir, const std::string& path, double cost) {
  return run(binDir, "advpng", {"-z", "-3", path}, -1, nullptr, cost, true);
}

util::Error Advdef(const std::string& binDir, const std::string& path, double cost) {
  return run(binDir, "advdef", {"-z", "-3", path}, -1, nullptr, cost, true);
}

double PngChainCost(uint64_t pixels, uint64_t bytes, bool withQuantiser) {
  if (pixels == 0) return 0;
  const double perByte = static_cast<double>(bytes) / static_cast<double>(pixels);
  double perPixel;  // microseconds
  if (withQuantiser) {
    // A floor for flat pictures, rising with the bytes a pixel takes
    // compressed, up to what every other picture costs: the original says
    // little about how well its palette version will pack.
    perPixel = std::min(2.0, 0.8 + 10 * perByte);
  } else {
    // The palette file tells more. As measured, the re-packer is quickest
    // on flat pictures, slowest on palette files of about an eighth of a
    // byte a pixel, and quicker again the noisier the picture: at half a
    // byte a pixel it takes half as long, at 0.7 a fifth as long.
    perPixel = std::max(0.45, std::min(0.8 + 10 * perByte, 2.4 - 2.8 * perByte));
  }
  return static_cast<double>(pixels) * perPixel * 1e-6;
}

double JpegChainCost(uint64_t bytes) { return static_cast<double>(bytes) * 0.12e-6; }

double QueuedChainCost(std::string_view path, uint64_t bytes) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return 0;
  std::string ext(path.substr(dot));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == ".jpg" || ext == ".jpeg") return JpegChainCost(bytes);
  // A photograph's 2 µs a pixel at about half a byte a pixel.
  if (ext == ".png") return static_cast<double>(bytes) * 4e-6;
  return 0;
}

uint64_t PNGPixels(std::span<const uint8_t> content) {
  // The signature, then IHDR's length and type, then its width and height.
  static constexpr uint8_t kHead[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (content.size() < 24 || !std::equal(std::begin(kHead), std::end(kHead), content.begin())) return 0;
  auto be32 = [&](size_t at) {
    return uint64_t{content[at]} << 24 | uint64_t{content[at + 1]} << 16 | uint64_t{content[at + 2]} << 8 |
           uint64_t{content[at + 3]};
  };
  return be32(16) * be32(20);
}

namespace {

// Runs a tool that writes the new JPEG file to its standard output, and
// puts that in place of `path` (see Cjpeg).
util::Error replaceFromStdout(const std::string& binDir, const std::string& tool,
                              const std::vector<std::string>& args, const std::string& path, double cost) {
  // The tool read a relative path inside the tools directory; replace that same file.
  const std::string target =
      !path.empty() && path[0] == '/' ? path : util::JoinPath({absoluteBinDir(binDir), path});
  const std::string temp = tempBeside(target);
  // 0666 less the umask, as a missing image is created; an existing one's bits follow.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return util::SysError("open", temp, errno);
  util::Error err = run(binDir, tool, args, fd, nullptr, cost, true);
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

util::Error Cjpeg(const std::string& binDir, const std::string& path, double cost) {
  return Cjpeg(binDir, path, 67, cost);
}

util::Error Cjpeg(const std::string& binDir, const std::string& path, int quality, double cost) {
  return replaceFromStdout(binDir, "cjpeg-mod",
                           {"-optimize", "-quality", std::to_string(std::clamp(quality, 1, 100)), "-sample", "1x1",
                            "-quant-table", "3", path},
                           path, cost);
}

util::Error Jpegtran(const std::string& binDir, const std::string& path, double cost) {
  return replaceFromStdout(binDir, "jpegtran", {"-copy", "all", "-optimize", path}, path, cost);
}

}  // namespace img
