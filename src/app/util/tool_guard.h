// The guard: a small process between the service and each tool it runs
// (Linux), so that nothing a tool starts outlives its run or the service.
//
// RunProcess starts the guard from its own small executable, installed with
// the service (kToolGuardName, linked with the C library alone: it starts in about the time of a
// fork and exec, where the service's executable, with its libraries, takes
// several times as long, once for every tool run), or, where that is not
// found, from this very executable (/proc/self/exe) again: a constructor
// that runs before main sees the guard's marker as the first argument, runs
// the guard and exits, so every program that can run a tool can also be its
// guard. The guard is a child subreaper: whatever the tool starts and leaves
// behind, in its process group or not (setsid), is re-parented to the guard
// rather than to init, so the guard sees every descendant of the run. It
// ends them all (SIGKILL):
// - once the tool has ended;
// - at once when the service dies, however it dies (its parent-death signal);
// - when the service asks it to (SIGTERM): SIGTERM to all of them, and once
//   the tool has ended or kToolGuardGrace has passed, SIGKILL.
// It exits only when none of them is left (or, for processes the kernel
// cannot end yet, after kToolGuardGiveUp), and reports the tool's wait
// status through a pipe just before it does. Should the guard itself be
// killed outright, the tool dies with it (its own parent-death signal), but
// what the tool started is then left to init.
//
// Descriptors the guard is started with: 0-2 as the tool must have them,
// kToolGuardReportFd (ToolStartReport on a failed start, closed by a
// successful exec) and kToolGuardStatusFd (the tool's wait status, an int);
// none other.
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

/// The guard's own executable, looked for beside the running executable
/// (a build tree) and in ../lib/compress-server from there (an install).
inline constexpr const char* kToolGuardName = "compress-tool-guard";
/// The executable that is also a guard where kToolGuardName is not found: this one.
inline constexpr const char* kToolGuardExe = "/proc/self/exe";

/// How long the processes of a run asked to end get between SIGTERM and SIGKILL.
inline constexpr auto kToolGuardGrace = std::chrono::seconds(2);
/// How long, once it has sent SIGKILL, the guard waits for processes the
/// kernel cannot end yet (stuck in a system call) before it exits anyway.
inline constexpr auto kToolGuardGiveUp = std::chrono::seconds(2);

/// The executable RunProcess starts guards from: kToolGuardName where it is
/// found (looked for once), else kToolGuardExe. An executable replaced on
/// disk since it started keeps to kToolGuardExe: a guard found now could be
/// of another version.
std::string ToolGuardProgram();
/// Makes ToolGuardProgram return `program` from now on (tests only).
void SetToolGuardProgramForTesting(const std::string& program);

/// Runs the guard when `argv` is a guard's (see ToolGuardArgv) and returns
/// its exit status; returns -1, having done nothing, otherwise.
int ToolGuardMain(int argc, char** argv);

/// The argument vector that starts the guard of a run of `program` with
/// `argv` (argv[0] included) for the process `service`, whose death ends the run.
std::vector<std::string> ToolGuardArgv(pid_t service, const std::string& program,
                                       const std::vector<std::string>& argv);

}  // namespace util
