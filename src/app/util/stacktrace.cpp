#include "app/util/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unwind.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "app/util/mutex.h"

namespace util {
namespace {

// The debug information of the whole process. libbacktrace never frees a
// state, so there must be exactly one, made on first use and shared by every
// thread; it is made "threaded" and calls into it are serialised as well, as
// is the cache of source files below.
struct Resolver {
  Mutex mu;
  backtrace_state* state GUARDED_BY(mu) = nullptr;
  bool tried GUARDED_BY(mu) = false;
  // Source file -> its lines, so that a trace does not reread every file.
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>, std::less<>> sources GUARDED_BY(mu);
};

// Files read for source lines are few (this program's own sources); the bound
// only keeps a pathological trace from filling memory.
constexpr size_t kMaxCachedSources = 256;
constexpr size_t kMaxFrames = 128;

Resolver& theResolver() {
  static Resolver* r = new Resolver;  // Never destroyed: traces may be made while the process exits.
  return *r;
}

void ignoreError(void*, const char*, int) {}

backtrace_state* stateLocked(Resolver& r) EXCLUSIVE_LOCKS_REQUIRED(r.mu) {
  if (!r.tried) {
    r.tried = true;
    r.state = backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  }
  return r.state;
}

// The lines of `file`, or an empty list when it cannot be read.
std::shared_ptr<const std::vector<std::string>> sourceLinesLocked(Resolver& r, const std::string& file)
    EXCLUSIVE_LOCKS_REQUIRED(r.mu) {
  if (auto it = r.sources.find(file); it != r.sources.end()) return it->second;
  auto lines = std::make_shared<std::vector<std::string>>();
  std::ifstream in(file);
  for (std::string line; in && std::getline(in, line);) lines->push_back(std::move(line));
  if (r.sources.size() < kMaxCachedSources) r.sources.emplace(file, lines);
  return lines;
}

std::string trim(const std::string& line) {
  const char* blanks = " \t\r\n";
  size_t b = line.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = line.find_last_not_of(blanks);
  return line.substr(b, e - b + 1);
}

std::string demangle(const char* name) {
  if (name == nullptr) return "???";
  int status = -1;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// What backtrace_pcinfo reports for one code address: the function inlined
// deepest first, the function that holds the address last.
struct Location {
  std::string file;
  int line = 0;
  std::string function;
};

int collectLocation(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* out = static_cast<std::vector<Location>*>(data);
  out->push_back({file != nullptr ? file : "", line, demangle(function)});
  return 0;
}

// The symbol holding an address: the function's full (mangled) name, where
// the debug information may only hold its short one.
void collectSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = demangle(symbol);
}

struct Unwinding {
  std::vector<CallFrame>* frames;
  int skip;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* ctx, void* data) {
  auto* u = static_cast<Unwinding*>(data);
  int beforeInsn = 0;
  uintptr_t pc = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (pc == 0) return _URC_END_OF_STACK;
  if (u->skip > 0) {
    --u->skip;
    return _URC_NO_REASON;
  }
  u->frames->push_back({pc, beforeInsn != 0});
  return u->frames->size() < kMaxFrames ? _URC_NO_REASON : _URC_END_OF_STACK;
}

}  // namespace

[[gnu::noinline]] std::vector<CallFrame> CaptureFrames(int skip) {
  std::vector<CallFrame> frames;
  frames.reserve(32);
  Unwinding u{&frames, skip + 1};  // +1: this function itself.
  _Unwind_Backtrace(collectFrame, &u);
  return frames;
}

std::string FormatFrames(const std::vector<CallFrame>& frames) {
  Resolver& r = theResolver();
  MutexLock lock(&r.mu);
  backtrace_state* state = stateLocked(r);
  std::string out;
  std::vector<Location> found;
  for (const CallFrame& f : frames) {
    found.clear();
    // A return address points after the call, often at the next statement's
    // code; the call itself is the instruction before it.
    uintptr_t lookup = f.exact ? f.pc : f.pc - 1;
    if (state != nullptr) backtrace_pcinfo(state, lookup, collectLocation, ignoreError, &found);
    if (found.empty()) found.push_back({});
    if (state != nullptr && !found.back().file.empty()) {
      backtrace_syminfo(state, lookup, collectSymbol, ignoreError, &found.back().function);
    }
    for (const Location& loc : found) {
      out += fmt::format("{}:{} (0x{:x})\n", loc.file.empty() ? "???" : loc.file, loc.line, f.pc);
      if (loc.file.empty() || loc.line <= 0) continue;
      auto lines = sourceLinesLocked(r, loc.file);
      if (static_cast<size_t>(loc.line) > lines->size()) continue;
      std::string src = trim((*lines)[static_cast<size_t>(loc.line) - 1]);
      if (!src.empty()) out += fmt::format("\t{}: {}\n", loc.function, src);
    }
  }
  return out;
}

[[gnu::noinline]] std::string CallTrace(int skip) {
  return FormatFrames(CaptureFrames(skip + 1));  // +1: this function itself.
}

}  // namespace util
