/*
 * Holds the process-wide settings in atomics, so threads can read them through the getters without
 * a lock. Init puts back each default before a positive environment value may replace it, and so
 * undoes an earlier SetMode. DebugPrint checks the mode on every call.
 */
#include "app/web/http/settings.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace http {
namespace {

constexpr std::chrono::milliseconds kDefaultIoTimeout{60000};
constexpr uint64_t kDefaultBodyBudget = 256ull * 1024 * 1024;
constexpr int kDefaultMaxConnections = 256;

std::atomic<Mode> gMode{Mode::kDebug};
std::atomic<int64_t> gIoTimeoutMs{kDefaultIoTimeout.count()};
std::atomic<uint64_t> gBodyBudget{kDefaultBodyBudget};
std::atomic<int> gMaxConnections{kDefaultMaxConnections};

// The positive decimal integer in the environment variable `name`, or 0.
long long positiveFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // Trailing text rejects the whole value: "500ms" stops at 'm' and gives 0, which Init takes as
  // unset.
  return *end == '\0' && n > 0 ? n : 0;
}

}  // namespace

void Init() {
  gMode = Mode::kDebug;
  gIoTimeoutMs = kDefaultIoTimeout.count();
  if (long long ms = positiveFromEnv("COMPRESS_SERVER_IO_TIMEOUT_MS")) gIoTimeoutMs = ms;
  gBodyBudget = kDefaultBodyBudget;
  if (long long n = positiveFromEnv("COMPRESS_SERVER_BODY_BUDGET_BYTES")) gBodyBudget = static_cast<uint64_t>(n);
  gMaxConnections = kDefaultMaxConnections;
  if (long long n = positiveFromEnv("COMPRESS_SERVER_MAX_CONNECTIONS")) {
    // Capped before narrowing to int: 3000000000 would not fit, and becomes 1048576.
    gMaxConnections = static_cast<int>(std::min<long long>(n, 1 << 20));
  }
}

void SetMode(Mode mode) { gMode = mode; }
Mode GetMode() { return gMode; }

std::chrono::milliseconds IoTimeout() { return std::chrono::milliseconds(gIoTimeoutMs.load()); }

uint64_t BodyBudget() { return gBodyBudget.load(); }

int MaxConnections() { return gMaxConnections.load(); }

void DebugPrint(std::string_view line) {
  if (gMode != Mode::kDebug) return;
  // Built whole first, so that tag, text and newline go out in one write call.
  std::string out;
  out.reserve(line.size() + kTag.size() + 2);
  out += kTag;
  out += ' ';
  out += line;
  if (out.back() != '\n') out += '\n';
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace http
