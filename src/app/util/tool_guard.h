// The guard: a small process between the service and each tool it runs
// (Linux), so that nothing a tool starts outlives its run or the service.
//
// RunProcess starts this very executable again (/proc/self/exe) with the
// guard's marker as its first argument; a constructor that runs before main
// sees the marker, runs the guard and exits, so every program that can run
// a tool can also be its guard. The guard is a child subreaper: whatever the
// tool starts and leaves behind, in its process group or not (setsid), is
// re-parented to the guard rather than to init, so the guard sees every
// descendant of the run. It ends them all (SIGKILL):
// - once the tool has ended;
// - at once when the service dies, however it dies (its parent-death signal);
// - when the service asks it to (SIGTERM): SIGTERM to all of them, and once
//   the tool has ended or kToolGuardGrace has passed, SIGKILL.
// It exits only when none of them is left (or, for processes the kernel
// cannot end yet, after kToolGuardGiveUp), and reports the tool's wait
// status through a pipe just before it does.
//
// Descriptors the guard is started with: 0-2 as the tool must have them,
// kToolGuardReportFd (StartReport on a failed start, closed by a successful
// exec) and kToolGuardStatusFd (the tool's wait status, an int); none
// other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace util {

/// Which step of a start failed; sent with errno over the report pipe.
enum ToolStartStep : int { kStepChdir = 1, kStepExec = 2, kStepIo = 3, kStepGuardExec = 4, kStepFork = 5 };

struct ToolStartReport {
  int step;
  int err;
};

inline constexpr int kToolGuardReportFd = 3;
inline constexpr int kToolGuardStatusFd = 4;

/// The executable the guard runs from: this one.
inline constexpr const char* kToolGuardExe = "/proc/self/exe";

/// How long the processes of a run asked to end get between SIGTERM and SIGKILL.
inline constexpr auto kToolGuardGrace = std::chrono::seconds(2);
/// How long, once it has sent SIGKILL, the guard waits for processes the
/// kernel cannot end yet (stuck in a system call) before it exits anyway.
inline constexpr auto kToolGuardGiveUp = std::chrono::seconds(2);

/// The argument vector that starts the guard of a run of `program` with
/// `argv` (argv[0] included) for the process `service`, whose death ends the run.
std::vector<std::string> ToolGuardArgv(pid_t service, const std::string& program,
                                       const std::vector<std::string>& argv);

}  // namespace util
