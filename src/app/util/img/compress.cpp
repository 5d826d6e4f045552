#include "app/util/img/compress.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string_view>

#include "app/cfg/cfg.h"
#include "app/util/file.h"
#include "app/util/img/log.h"
#include "app/util/path.h"
#include "app/util/strings.h"
#include "app/util/subprocess.h"

namespace img {
namespace {

static_assert(kErrTimedOut == util::kErrProcessTimedOut);

std::atomic<int64_t> toolTimeoutMs{std::chrono::milliseconds(std::chrono::minutes(10)).count()};

// The tools directory as an absolute path: the child runs inside it, so a
// relative BinDir would otherwise be taken against itself.
std::string absoluteBinDir() {
  const std::string& dir = cfg::CFG.BinDir;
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

util::Error execute(const std::string& name, const std::vector<std::string>& args, std::vector<uint8_t>* out) {
  if (out != nullptr) out->clear();
  const std::string binDir = absoluteBinDir();
  const std::string program = util::JoinPath({binDir, name});

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());

  util::ProcessOutput output;
  util::Error err =
      util::RunProcess(program, argv, binDir, std::chrono::milliseconds(toolTimeoutMs.load()), &output);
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

util::Error Pngquant(const std::string& path, std::vector<uint8_t>* out) {
  return execute("pngquant-mod", {path, "--output=" + path, "--quality=10-98", "-f"}, out);
}

util::Error Advpng(const std::string& path, std::vector<uint8_t>* out) {
  return execute("advpng", {"-z", "-3", path}, out);
}

util::Error Advdef(const std::string& path, std::vector<uint8_t>* out) {
  return execute("advdef", {"-z", "-3", path}, out);
}

util::Error Cjpeg(const std::string& path, std::vector<uint8_t>* out) {
  std::vector<uint8_t> local;
  std::vector<uint8_t>* bytes = out != nullptr ? out : &local;
  util::Error err =
      execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", path}, bytes);
  if (err) return err;
  // Writing nothing would pass for a fine compression and destroy the image.
  if (bytes->empty()) return util::Error(std::string(kErrEmptyOutput));
  // The tool read a relative path inside the tools directory; write that same file.
  const std::string target = !path.empty() && path[0] == '/' ? path : util::JoinPath({absoluteBinDir(), path});
  return util::WriteFile(target, *bytes);
}

}  // namespace img
