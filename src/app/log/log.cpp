#include "app/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include "app/util/mutex.h"
#include "app/util/strings.h"
#include "app/util/trusted_path.h"

namespace logging {
namespace {

struct Backend {
  std::unique_ptr<Writer> dest;
  std::map<std::string, Level, std::less<>> levels;  // "" stands for every other module
  util::Mutex lineMu;                                 // makes each line one uninterrupted write
};

Backend* makeDefaultBackend() {
  auto* b = new Backend;
  b->dest = std::make_unique<FdWriter>(STDOUT_FILENO);
  return b;
}

// Back ends are never freed: a logging call on another thread may still be
// using the one it loaded when a test installs a new one.
std::atomic<Backend*> gBackend{makeDefaultBackend()};
std::atomic<uint64_t> gSequence{0};

Level lookUp(const Backend& b, std::string_view module) {
  if (auto it = b.levels.find(module); it != b.levels.end()) return it->second;
  if (auto it = b.levels.find(std::string_view()); it != b.levels.end()) return it->second;
  return Level::DEBUG;
}

struct LevelStyle {
  const char* printed;
  const char* colour;
};

LevelStyle styleOf(Level level) {
  switch (level) {
    case Level::CRITICAL: return {"CRIT", "\x1b[35m"};
    case Level::ERROR: return {"ERRO", "\x1b[31m"};
    case Level::WARNING: return {"WARN", "\x1b[33m"};
    case Level::NOTICE: return {"NOTI", "\x1b[32m"};
    case Level::INFO: return {"INFO", ""};
    case Level::DEBUG: return {"DEBU", "\x1b[36m"};
  }
  return {"????", ""};
}

}  // namespace

bool FdWriter::Write(std::string_view data) {
  ssize_t n = ::write(fd_, data.data(), data.size());
  return n >= 0 && static_cast<size_t>(n) == data.size();
}

bool TeeWriter::Write(std::string_view data) {
  if (!first_->Write(data)) return false;
  return second_->Write(data);
}

std::string FormatLine(Level level, std::chrono::system_clock::time_point time, std::string_view file,
                       uint_least32_t line, uint64_t id, std::string_view module, std::string_view message) {
  using namespace std::chrono;
  const LevelStyle style = styleOf(level);
  std::time_t secs = system_clock::to_time_t(time);
  auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  struct tm tm {};
  localtime_r(&secs, &tm);

  std::string position;
  if (file.empty()) {
    position = "???:0";
  } else {
    size_t slash = file.rfind('/');
    position = fmt::format("{}:{}", slash == std::string_view::npos ? file : file.substr(slash + 1), line);
  }

  std::string out;
  out.reserve(96 + message.size());
  out += style.colour;
  out += fmt::format("{:02}:{:02}:{:02}.{:03} ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  util::PadRight(out, position, 20);
  out += " | ";
  out += style.printed;
  out += fmt::format(" {:03x}", id);
  out += "\x1b[0m | ";
  util::PadLeft(out, module, 10);
  out += " \xE2\x96\xB6 ";
  out += message;
  return out;
}

bool Logger::Enabled(Level level) const {
  const Backend* b = gBackend.load(std::memory_order_acquire);
  return static_cast<int>(level) <= static_cast<int>(lookUp(*b, module_));
}

void Logger::emit(Level level, const SourceLocation& loc, std::string message) const {
  Backend* b = gBackend.load(std::memory_order_acquire);
  uint64_t id = gSequence.fetch_add(1, std::memory_order_relaxed) + 1;
  auto now = std::chrono::system_clock::now();
  std::string line = FormatLine(level, now, loc.FileName() ? loc.FileName() : "", loc.Line(), id, module_, message);
  if (line.empty() || line.back() != '\n') line += '\n';
  util::MutexLock lock(&b->lineMu);
  (void)b->dest->Write(line);  // a lost line is not reported to the caller
}

util::Error Configure(bool debug, const std::string& logFile) {
  auto* b = new Backend;
  auto out = std::make_unique<FdWriter>(STDOUT_FILENO);
  if (debug) {
    // O_NOFOLLOW: a link planted at this shared path must not redirect our
    // appends. O_NONBLOCK: a FIFO planted there must not hold the start-up.
    int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      int err = errno;
      delete b;
      if (err == ELOOP) return util::Error(fmt::format("open {}: a symbolic link", logFile));
      if (err == ENXIO) return util::Error(fmt::format("open {}: not a regular file", logFile));  // FIFO, socket
      return util::SysError("open", logFile, err);
    }
    // The lines name the user's files. A file another account made at this
    // shared path first, or a hard link to one, would let it read them; one
    // an earlier version left readable to others is closed.
    struct stat st {};
    util::Error bad = util::CheckOwnRegularFile(fd, logFile);
    if (bad || ::fstat(fd, &st) != 0) {
      ::close(fd);
      delete b;
      return bad ? bad : util::SysError("stat", logFile, errno);
    }
    (void)::fcntl(fd, F_SETFL, O_APPEND);  // writes may wait again
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
    b->dest = std::make_unique<TeeWriter>(std::make_unique<FdWriter>(fd), std::move(out));
    b->levels[""] = Level::DEBUG;
  } else {
    b->dest = std::move(out);
    b->levels[""] = Level::INFO;
  }
  gBackend.store(b, std::memory_order_release);
  return util::Error::Ok();
}

Writer& Destination() { return *gBackend.load(std::memory_order_acquire)->dest; }

void InstallForTesting(std::unique_ptr<Writer> dest, Level level) {
  auto* b = new Backend;
  b->dest = std::move(dest);
  b->levels[""] = level;
  gBackend.store(b, std::memory_order_release);
}

}  // namespace logging

#if defined(__SANITIZE_ADDRESS__)
#define APP_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define APP_LEAK_CHECKED 1
#endif
#endif

#ifdef APP_LEAK_CHECKED
// The leak check passes over the back ends a later one replaced (never freed,
// see gBackend), and only those: matched by the functions that allocate them.
// The first is inlined into a static initialiser, where it shows without its
// namespace.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:makeDefaultBackend\n"
         "leak:logging::Configure\n"
         "leak:logging::InstallForTesting\n";
}
// Expected, so not listed at every exit (LSAN_OPTIONS still decides).
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
