// pngquant-mod: runs pngquant on a PNG file and writes the result over the
// output file in place, with the input's colour-space chunks put back.
//
//   pngquant-mod FILE --output=FILE --quality=MIN-MAX -f   (any pngquant options)
//
// pngquant writes to a temporary file beside the output; on success its
// result goes over the output by truncate-and-write, so the file keeps its
// inode, mode and hard links (pngquant itself would replace it by rename).
// pngquant's exit status and standard error pass through; when it fails the
// output is untouched. The temporary files never survive, a termination
// signal included (SIGKILL aside). pngquant dies with this program, however
// it ends (Linux). pngquant runs single-threaded (OMP_NUM_THREADS=1): the
// service already runs one job per processor and more.
//
// Colour chunks. Built without a colour-management library, pngquant drops
// iCCP, cHRM and (unless sRGB is present) gAMA. It leaves pixel values alone,
// except that it re-encodes them from the input's gAMA to gamma 1/2.2
// (gAMA 45455) when the file has a gAMA other than that and no sRGB. So:
//  - no such re-encoding: the input's iCCP, sRGB, gAMA and cHRM go back exactly;
//  - re-encoding, no iCCP: the same, but gAMA says 45455, what was written;
//  - re-encoding with an iCCP: the profile, not the gAMA, describes the
//    pixels, and no chunk could describe the re-encoded ones; pngquant gets a
//    copy of the input without gAMA, so it keeps the pixel values, and every
//    chunk goes back exactly.
// The restored chunks follow IHDR, in their input order.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/file.h"
#include "app/util/img/png_meta.h"
#include "app/util/path.h"

#ifndef PNGQUANT_PATH
#define PNGQUANT_PATH "/usr/bin/pngquant"
#endif

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kOutputGamma = 45455;  // pngquant always writes gamma 1/2.2
constexpr int kExitError = 1;
constexpr int kExitNotOverwriting = 15;  // pngquant's own status for a refused overwrite

// State the signal handler reads: the temporary files and pngquant's pid.
// Each path is set (mkstemp fills the buffer in place) before the file exists.
char tmpOut[4096];
char tmpOutTmp[4096 + 8];  // pngquant's own "<output>.tmp", renamed into tmpOut
char tmpIn[4096];
volatile pid_t childPid = 0;

void removeTemps() {
  for (const char* p : {tmpOut, tmpOutTmp, tmpIn}) {
    if (p[0] != '\0') (void)::unlink(p);
  }
}

[[noreturn]] void fail(const std::string& message) {
  removeTemps();
  std::string line = "pngquant-mod: " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(kExitError);
}

// Ends pngquant and removes the temporary files, then dies of the same signal.
void onSignal(int sig) {
  pid_t pid = childPid;
  if (pid > 0) {
    (void)::kill(pid, SIGTERM);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  removeTemps();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Chunk {
  std::string type;
  img::PNGChunk view;  // views the file content it came from
};

// The chunks of a PNG file, in order. Stops at the first chunk that runs past
// the end of the content; returns nothing when the signature is wrong.
std::optional<std::vector<Chunk>> walk(std::span<const uint8_t> content) {
  if (content.size() < 8 || std::memcmp(content.data(), kSignature, 8) != 0) return std::nullopt;
  std::vector<Chunk> chunks;
  uint64_t pos = 8;
  const uint64_t size = content.size();
  while (size - pos >= 12) {
    const uint64_t length = (uint64_t{content[pos]} << 24) | (content[pos + 1] << 16) | (content[pos + 2] << 8) |
                            content[pos + 3];
    if (length + 12 > size - pos) break;
    img::PNGChunk c(content.subspan(pos, 4), content.subspan(pos + 4, 4), content.subspan(pos + 8, length),
                    content.subspan(pos + 8 + length, 4));
    chunks.push_back({c.TypeName(), c});
    pos += length + 12;
  }
  return chunks;
}

bool isColourChunk(const std::string& type) {
  return type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM";
}

uint32_t be32(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The colour chunks a decoder heeds: those before the first PLTE or IDAT.
std::vector<Chunk> colourChunks(const std::vector<Chunk>& chunks) {
  std::vector<Chunk> out;
  for (const Chunk& c : chunks) {
    if (c.type == "PLTE" || c.type == "IDAT") break;
    if (isColourChunk(c.type)) out.push_back(c);
  }
  return out;
}

// True iff pngquant will convert the pixels from the file's gamma to 1/2.2:
// the gAMA it reads (the first intact, valid one) differs and no sRGB overrides it.
bool pngquantRegamma(const std::vector<Chunk>& colour) {
  std::optional<uint32_t> gamma;
  for (const Chunk& c : colour) {
    if (c.type == "sRGB" && c.view.IsValid()) return false;
    if (c.type == "gAMA" && !gamma && c.view.IsValid() && c.view.Data().size() == 4) {
      uint32_t g = be32(c.view.Data());
      if (g >= 16 && g <= 625000000) gamma = g;  // libpng ignores gammas out of this range
    }
  }
  return gamma && *gamma != kOutputGamma;
}

void writeFile(const std::string& path, std::span<const uint8_t> data, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) fail("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write " + path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) fail("close " + path + ": " + std::strerror(errno));
}

void append(std::vector<uint8_t>* out, std::span<const uint8_t> bytes) {
  out->insert(out->end(), bytes.begin(), bytes.end());
}

// pngquant's result with its colour chunks replaced by `colour` right after IHDR.
std::vector<uint8_t> withColourChunks(std::span<const uint8_t> quantised, const std::vector<Chunk>& colour,
                                      bool regammaed) {
  std::optional<std::vector<Chunk>> chunks = walk(quantised);
  if (!chunks || chunks->empty() || (*chunks)[0].type != "IHDR" || chunks->back().type != "IEND")
    fail("pngquant wrote no complete PNG file");
  static constexpr uint8_t kGamma[4] = {kOutputGamma >> 24, (kOutputGamma >> 16) & 0xFF,
                                        (kOutputGamma >> 8) & 0xFF, kOutputGamma & 0xFF};
  std::vector<uint8_t> out(kSignature, kSignature + 8);
  append(&out, (*chunks)[0].view.Bytes());
  for (Chunk c : colour) {
    if (regammaed && c.type == "gAMA") c.view.SetData(kGamma);
    append(&out, c.view.Bytes());
  }
  for (size_t i = 1; i < chunks->size(); ++i) {
    if (!isColourChunk((*chunks)[i].type)) append(&out, (*chunks)[i].view.Bytes());
  }
  return out;
}

// A fresh empty file named after `path`, beside it: the name goes into `buf`.
void makeTemp(const std::string& path, const char* tag, char* buf, size_t size) {
  std::string name = util::JoinPath({util::DirName(path), "." + util::BaseName(path) + tag + "-XXXXXX"});
  if (name.size() + 1 > size) fail("path too long: " + path);
  std::memcpy(buf, name.c_str(), name.size() + 1);
  int fd = ::mkstemp(buf);
  if (fd < 0) {
    int err = errno;
    buf[0] = '\0';
    fail("create a temporary file beside " + path + ": " + std::strerror(err));
  }
  ::close(fd);
}

struct Args {
  std::vector<std::string> passThrough;  // pngquant options other than the output and force
  std::string input;
  std::string output;  // empty: the input
  bool force = false;
};

Args parseArgs(int argc, char** argv) {
  // pngquant options that take the next argument as their value.
  static const std::vector<std::string_view> kWithValue = {"--quality", "-Q",  "--speed", "-s",
                                                           "--posterize", "--ext", "--map"};
  Args a;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-f" || arg == "--force") {
      a.force = true;
    } else if (arg == "-o" || arg == "--output") {
      if (i + 1 >= argc) fail(arg + " needs a file name");
      a.output = argv[++i];
    } else if (arg.rfind("--output=", 0) == 0) {
      a.output = arg.substr(9);
    } else {
      a.passThrough.push_back(arg);
      bool takesValue = false;
      for (std::string_view o : kWithValue) takesValue = takesValue || arg == o;
      if (takesValue && i + 1 < argc) a.passThrough.push_back(argv[++i]);
    }
  }
  // pngquant [options] [ncolors] FILE: one file, optionally after the colour count.
  if (positional.size() == 2 && positional[0].find_first_not_of("0123456789") == std::string::npos) {
    a.passThrough.push_back(positional[0]);
    positional.erase(positional.begin());
  }
  if (positional.size() != 1 || positional[0] == "-")
    fail("usage: pngquant-mod [pngquant options] FILE [--output=FILE] (one file, not standard input)");
  a.input = positional[0];
  if (a.output.empty()) a.output = a.input;
  return a;
}

// Runs pngquant and returns its wait status.
int runPngquant(const Args& a, const std::string& input) {
  std::vector<std::string> args = {PNGQUANT_PATH};
  args.insert(args.end(), a.passThrough.begin(), a.passThrough.end());
  args.insert(args.end(), {"--force", "--output", tmpOut, "--", input});
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  ::setenv("OMP_NUM_THREADS", "1", 1);
  // Closes on a successful exec; otherwise carries exec's errno.
  int report[2];
  if (::pipe(report) != 0) fail(std::string("pipe: ") + std::strerror(errno));
  for (int fd : report) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);  // single-threaded: no fork can slip in
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&block, sig);
  // Blocked until the pid is recorded, so the handler always knows whom to end.
  ::sigprocmask(SIG_BLOCK, &block, &old);
  const pid_t self = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
#if defined(__linux__)
    // pngquant dies with us: when the service kills us, nothing else would
    // end it. The flag is set too late if we are already gone.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(127);
#else
    (void)self;
#endif
    // Our handler is not pngquant's: a signal before exec must end it plainly.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execv(argv[0], argv.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int forkErr = errno;
  if (pid > 0) childPid = pid;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    fail(std::string("cannot run ") + PNGQUANT_PATH + ": " + std::strerror(forkErr));
  }
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);

  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail(std::string("wait for pngquant: ") + std::strerror(errno));
  }
  childPid = 0;
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    fail(std::string("cannot run ") + PNGQUANT_PATH + ": " + std::strerror(execErr));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  Args args = parseArgs(argc, argv);
  struct stat st {};
  if (!args.force && ::stat(args.output.c_str(), &st) == 0) {
    std::string line = "pngquant-mod: '" + args.output + "' exists; not overwriting (use -f)\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return kExitNotOverwriting;
  }

  // An unreadable input is pngquant's to report, in its own words.
  std::vector<uint8_t> input;
  std::optional<std::vector<Chunk>> inputChunks;
  if (util::ReadFile(args.input, &input).IsOk()) inputChunks = walk(input);
  std::vector<Chunk> colour;
  if (inputChunks) colour = colourChunks(*inputChunks);
  const bool regamma = pngquantRegamma(colour);
  bool hasIccp = false;
  for (const Chunk& c : colour) hasIccp = hasIccp || c.type == "iCCP";

  makeTemp(args.output, ".pngquant", tmpOut, sizeof tmpOut);
  std::snprintf(tmpOutTmp, sizeof tmpOutTmp, "%s.tmp", tmpOut);
  std::string quantInput = args.input;
  if (regamma && hasIccp) {
    makeTemp(args.output, ".pngquant-in", tmpIn, sizeof tmpIn);
    std::vector<uint8_t> withoutGamma(kSignature, kSignature + 8);
    for (const Chunk& c : *inputChunks) {
      if (c.type != "gAMA") append(&withoutGamma, c.view.Bytes());
    }
    writeFile(tmpIn, withoutGamma, O_WRONLY | O_TRUNC);
    quantInput = tmpIn;
  }

  int status = runPngquant(args, quantInput);
  if (WIFSIGNALED(status)) {
    removeTemps();
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    removeTemps();
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitError;
  }

  std::vector<uint8_t> quantised;
  int readErr = 0;
  if (util::ReadFile(tmpOut, &quantised, &readErr)) fail(std::string("read ") + tmpOut + ": " + std::strerror(readErr));
  // In place: the output keeps its inode, mode and links.
  writeFile(args.output, withColourChunks(quantised, colour, regamma && !hasIccp), O_WRONLY | O_CREAT | O_TRUNC);
  removeTemps();
  return 0;
}
