// Module loggers and the one process-wide back end they write through.
//
// A Logger holds only its module name, so loggers may be created (as globals)
// before the back end is configured: every call goes to the back end that is
// current at that moment. Messages use {fmt} syntax.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/util/error.h"

namespace logging {

enum class Level : int { CRITICAL = 0, ERROR = 1, WARNING = 2, NOTICE = 3, INFO = 4, DEBUG = 5 };

/// An output that takes whole lines or messages in one write.
class Writer {
 public:
  virtual ~Writer() = default;
  /// Writes `data` in one write. Returns true iff everything was written.
  virtual bool Write(std::string_view data) = 0;
};

/// Writes to a file descriptor with a single write(2) per call.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view data) override;

 private:
  const int fd_;  // Not owned; stays open for the life of the process.
};

/// Passes each write to `first` and, only when that wrote everything, to `second`.
class TeeWriter : public Writer {
 public:
  TeeWriter(std::unique_ptr<Writer> first, std::unique_ptr<Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  bool Write(std::string_view data) override;

 private:
  std::unique_ptr<Writer> first_;
  std::unique_ptr<Writer> second_;
};

/// The file and line of a call, taken where `Current()` is a default
/// argument. The builtins work in g++ and in clang 14 alike, whose
/// libstdc++ <source_location> is empty (it needs a builtin clang lacks):
/// clang must compile this header for the thread-safety analysis to run.
class SourceLocation {
 public:
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(),
                                          uint_least32_t line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr const char* FileName() const noexcept { return file_; }
  constexpr uint_least32_t Line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, uint_least32_t line) noexcept : file_(file), line_(line) {}
  const char* file_;
  uint_least32_t line_;
};

/// A format text plus the position of the statement that logs it.
struct FormatLoc {
  FormatLoc(const char* f, SourceLocation l = SourceLocation::Current()) : fmt(f), loc(l) {}
  FormatLoc(std::string_view f, SourceLocation l = SourceLocation::Current()) : fmt(f), loc(l) {}
  std::string_view fmt;
  SourceLocation loc;
};

class Logger {
 public:
  explicit Logger(std::string module) : module_(std::move(module)) {}

  template <typename... Args>
  void Critical(FormatLoc f, const Args&... args) const { Log(Level::CRITICAL, f, args...); }
  template <typename... Args>
  void Error(FormatLoc f, const Args&... args) const { Log(Level::ERROR, f, args...); }
  template <typename... Args>
  void Warning(FormatLoc f, const Args&... args) const { Log(Level::WARNING, f, args...); }
  template <typename... Args>
  void Notice(FormatLoc f, const Args&... args) const { Log(Level::NOTICE, f, args...); }
  template <typename... Args>
  void Info(FormatLoc f, const Args&... args) const { Log(Level::INFO, f, args...); }
  template <typename... Args>
  void Debug(FormatLoc f, const Args&... args) const { Log(Level::DEBUG, f, args...); }

  template <typename... Args>
  void Log(Level level, FormatLoc f, const Args&... args) const {
    if (!Enabled(level)) return;  // dropped calls must not format nor take an id
    emit(level, f.loc, fmt::vformat(f.fmt, fmt::make_format_args(args...)));
  }

  /// Returns true iff a call at `level` passes the back end's level filter.
  bool Enabled(Level level) const;
  const std::string& Module() const { return module_; }

 private:
  void emit(Level level, const SourceLocation& loc, std::string message) const;

  const std::string module_;
};

/// Configures the process-wide back end once, at start-up: in debug mode
/// `logFile` is opened for append (created 0600, never truncated, a symbolic
/// link, anything but a regular file, a file of another account or one with
/// another link refused, an own file open to group or
/// others made private) and lines go to it first and then to standard output;
/// otherwise to standard output alone. Level DEBUG in debug mode, INFO
/// otherwise. Returns the open error, leaving the back end unchanged.
util::Error Configure(bool debug, const std::string& logFile = "/tmp/log.txt");

/// The back end's destination: the output writer of the HTTP framework too.
Writer& Destination();

/// Replaces the back end (tests only): lines go to `dest` with one level for all.
void InstallForTesting(std::unique_ptr<Writer> dest, Level level);

/// Formats one line of the fixed layout (without the final newline).
std::string FormatLine(Level level, std::chrono::system_clock::time_point time, std::string_view file,
                       uint_least32_t line, uint64_t id, std::string_view module, std::string_view message);

}  // namespace logging
