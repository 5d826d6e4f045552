// Starting a child process and capturing what it prints: the service's one
// seam to the operating system's process interface (POSIX: Linux and macOS).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"

namespace util {

/// Prefix of the error of a run that outlived its time limit.
inline constexpr std::string_view kErrProcessTimedOut = "timed out";

/// What a child wrote; both buffers hold everything, whatever the outcome.
struct ProcessOutput {
  std::vector<uint8_t> out;  // standard output
  std::vector<uint8_t> err;  // standard error
};

/// Runs the executable at `program` (no search path, no shell) with the
/// argument vector `argv` (argv[0] included), the working directory `dir`, the
/// caller's environment and standard input from the null device, and waits for
/// it. Both output pipes are drained together, so a child that fills one never
/// blocks on the other. The child leads a process group of its own; when it
/// outlives `limit` the whole group gets SIGTERM and, a moment later, SIGKILL.
/// Returns success iff the child exited with status 0. Otherwise one of:
/// "chdir <dir>: <reason>", "exec <program>: <reason>" (start failures),
/// "exit status <n>", "signal: <name>", "timed out after <ms> ms".
[[nodiscard]] Error RunProcess(const std::string& program, const std::vector<std::string>& argv,
                               const std::string& dir, std::chrono::milliseconds limit, ProcessOutput* output);

}  // namespace util
