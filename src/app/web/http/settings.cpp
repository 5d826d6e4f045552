#include "app/web/http/settings.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace http {
namespace {

constexpr std::chrono::milliseconds kDefaultIoTimeout{60000};

std::atomic<Mode> gMode{Mode::kDebug};
std::atomic<int64_t> gIoTimeoutMs{kDefaultIoTimeout.count()};

}  // namespace

void Init() {
  gMode = Mode::kDebug;
  gIoTimeoutMs = kDefaultIoTimeout.count();
  if (const char* v = std::getenv("COMPRESS_SERVER_IO_TIMEOUT_MS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (*end == '\0' && ms > 0) gIoTimeoutMs = ms;
  }
}

void SetMode(Mode mode) { gMode = mode; }
Mode GetMode() { return gMode; }

std::chrono::milliseconds IoTimeout() { return std::chrono::milliseconds(gIoTimeoutMs.load()); }

void DebugPrint(std::string_view line) {
  if (gMode != Mode::kDebug) return;
  std::string out;
  out.reserve(line.size() + kTag.size() + 2);
  out += kTag;
  out += ' ';
  out += line;
  if (out.back() != '\n') out += '\n';
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace http
