// Starting a child process and capturing what it prints: the service's one
// seam to the operating system's process interface (POSIX: Linux and macOS).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"

namespace util {

/// Prefix of the error of a run that outlived its time limit.
inline constexpr std::string_view kErrProcessTimedOut = "timed out";

/// How RunProcess treats the child's time and output.
struct ProcessOptions {
  /// The whole run, output included; past it the child's group is ended.
  std::chrono::milliseconds limit = std::chrono::minutes(10);
  /// Each buffer of ProcessOutput keeps at most the last `keepBytes` bytes of
  /// its stream; earlier bytes are read and dropped, so a child that prints
  /// without end costs no memory.
  size_t keepBytes = std::numeric_limits<size_t>::max();
  /// When >= 0, the child's standard output is this descriptor (a file, say)
  /// instead of a pipe, and ProcessOutput::out stays empty. Not closed here.
  int stdoutFd = -1;
};

/// What a child wrote (within ProcessOptions::keepBytes), whatever the outcome.
struct ProcessOutput {
  std::vector<uint8_t> out;  // standard output
  std::vector<uint8_t> err;  // standard error
};

/// Runs the executable at `program` (no search path, no shell) with the
/// argument vector `argv` (argv[0] included), the working directory `dir`, the
/// caller's environment and standard input from the null device, and waits for
/// it. Both output pipes are drained together, so a child that fills one never
/// blocks on the other.
///
/// The child leads a process group of its own, and nothing it starts
/// outlives the call. On Linux it runs under a guard (tool_guard.h): once it
/// has ended, whatever it left running is killed (SIGKILL) before the call
/// returns, in its group or not (setsid), and so is everything when the
/// service dies, however it dies; past the limit every process of the run
/// gets SIGTERM and, once the child has ended or two seconds have passed,
/// SIGKILL. Elsewhere the same holds for the child's process group, and the
/// child dies with the service only through an orderly stop.
///
/// Returns success iff the child exited with status 0. Otherwise one of:
/// "chdir <dir>: <reason>", "exec <program>: <reason>" (start failures),
/// "exit status <n>", "signal: <name>", "timed out after <ms> ms".
[[nodiscard]] Error RunProcess(const std::string& program, const std::vector<std::string>& argv,
                               const std::string& dir, const ProcessOptions& options, ProcessOutput* output);

/// The error of a run ended, or refused, because the service is stopping.
inline constexpr std::string_view kErrProcessesStopped = "stopped: the service is shutting down";

/// From now on every RunProcess ends its child's group at once (SIGTERM, then
/// SIGKILL) and fails with kErrProcessesStopped, and no new child starts.
/// For an orderly shutdown: the tools' jobs then fail, the files untouched.
void StopAllProcesses();
/// Lets children start again (tests only).
void ResumeProcessesForTesting();

/// RunProcess with the time limit `limit`, whole output kept.
[[nodiscard]] inline Error RunProcess(const std::string& program, const std::vector<std::string>& argv,
                                      const std::string& dir, std::chrono::milliseconds limit,
                                      ProcessOutput* output) {
  ProcessOptions options;
  options.limit = limit;
  return RunProcess(program, argv, dir, options, output);
}

}  // namespace util
