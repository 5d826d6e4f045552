#include "app/util/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/util/file.h"
#include "app/util/mutex.h"
#include "app/util/tool_guard.h"

namespace util {
namespace {

using Clock = std::chrono::steady_clock;

// Between creating our pipes and marking them close-on-exec, a fork on another
// thread would hand them to an unrelated child, which would then hold our
// pipes open and hide the end of our own child's output. Every child of the
// service is started here, so one lock around pipe creation and fork closes
// that window portably (macOS has no pipe2).
Mutex spawnMu;

#if defined(__linux__)
// Each tool runs under a guard (tool_guard.h), which ends whatever the tool
// leaves running, whether it stays in the tool's group or not, and dies
// with the service. Elsewhere the tool is the child, and its process group
// is what ends with it.
constexpr bool kGuarded = true;
#else
constexpr bool kGuarded = false;
#endif

// How long a timed-out group gets between SIGTERM and SIGKILL (the guard
// keeps the same grace).
constexpr auto kKillGrace = kToolGuardGrace;
// Once the child has ended and what it left has been killed, how long we
// still read what is left in the pipes (only a process that escaped can hold
// them open longer).
constexpr auto kDrainAfterEnd = std::chrono::seconds(2);
#if !defined(__linux__)
// Without a guard, how long we wait for the killed to be gone.
constexpr auto kGroupGoneWait = std::chrono::milliseconds(500);
#endif

Error makePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int fds[2];
  if (::pipe(fds) != 0) return SysError("pipe", "", errno);
  for (int i = 0; i < 2; ++i) (void)::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  readEnd->Reset(fds[0]);
  writeEnd->Reset(fds[1]);
  return Error::Ok();
}

// Closes every descriptor from `from` up, but `keep` (-1 for none). Only
// async-signal-safe calls.
void closeFrom(int from, int keep) {
#if defined(__linux__) && defined(SYS_close_range)
  if (keep > from) (void)::syscall(SYS_close_range, from, keep - 1, 0);
  if (::syscall(SYS_close_range, std::max(from, keep + 1), ~0U, 0) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = from; fd < max; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Tells the parent which start step failed and why, then ends the child.
[[noreturn]] void failStart(int reportFd, int step) {
  ToolStartReport r{step, errno};
  (void)!::write(reportFd, &r, sizeof r);
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls until exec.
// `outFd` is the descriptor to become standard output (a pipe or a file).
// With a `statusFd` (>= 0) the program is the tool's guard, which is handed
// the report pipe and the status pipe at the numbers it expects; otherwise
// it is the tool itself, which leads a process group of its own.
[[noreturn]] void childMain(const char* program, char* const* argv, const char* dir, int outFd, int errFd,
                            int reportFd, int statusFd, pid_t parent) {
  auto fail = [&reportFd](int step) { failStart(reportFd, step); };
#if defined(__linux__)
  // Dies with the thread that forked it, which waits for it, and so with the
  // service. Kept across exec, until a guard sets its own. The parent may
  // have gone before the flag was set, and then nothing would ever fire.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  const bool guard = statusFd >= 0;
  if (!guard) (void)::setpgid(0, 0);
  // The service may ignore or block signals (SIGPIPE above all); a tool must
  // start with the defaults, as it would from a shell. A guard keeps every
  // signal blocked until it waits for the ones it takes, and its tool starts
  // with none blocked.
  sigset_t mask;
  if (guard) {
    sigfillset(&mask);
  } else {
    sigemptyset(&mask);
  }
  (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) (void)::sigaction(sig, &dfl, nullptr);

  int nullFd = ::open("/dev/null", O_RDONLY);
  if (nullFd < 0) fail(kStepIo);
  if (::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) fail(kStepIo);
  if (guard) {
    // Above every number in use first, so that neither move overwrites the other.
    const int report = ::fcntl(reportFd, F_DUPFD, kToolGuardStatusFd + 1);
    const int status = ::fcntl(statusFd, F_DUPFD, kToolGuardStatusFd + 1);
    if (report < 0 || status < 0 || ::dup2(report, kToolGuardReportFd) < 0) fail(kStepIo);
    reportFd = kToolGuardReportFd;
    if (::dup2(status, kToolGuardStatusFd) < 0) fail(kStepIo);
    // Descriptors the service opened without close-on-exec (sockets) stay ours.
    closeFrom(kToolGuardStatusFd + 1, -1);
  } else {
    closeFrom(3, reportFd);
  }
  if (::chdir(dir) != 0) fail(kStepChdir);
  ::execv(program, argv);
  failStart(reportFd, guard ? kStepGuardExec : kStepExec);
}

std::string signalName(int sig) {
  const char* name = ::strsignal(sig);
  return name ? name : "signal " + std::to_string(sig);
}

// Stands for a child whose exit status could not be collected.
constexpr int kStatusLost = INT_MIN;

Error statusError(int status) {
  // Without its status a run cannot be called a success: the tool may have
  // died halfway through rewriting the file.
  if (status == kStatusLost) return Error("wait: exit status of the tool lost");
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error::Ok() : Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + signalName(WTERMSIG(status)));
  return Error("unknown wait status " + std::to_string(status));
}

// True once `pid` has ended; it stays unreaped, so its id still names its
// group and cannot be reused while we signal that group. A child reaped
// elsewhere counts as ended, with *lost set: its id may name anything now.
bool ended(pid_t pid, bool* lost = nullptr) {
  siginfo_t info{};
  int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (lost != nullptr) *lost = r < 0 && errno != EINTR;
  return (r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR);
}

// Reaps `pid`; returns its wait status, or kStatusLost.
int reap(pid_t pid) {
  int status;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return kStatusLost;
  }
}

#if defined(__linux__)
// Has the guard `pid` end the run: SIGTERM, then SIGKILL after the grace
// (see tool_guard.h), and reaps it once nothing of the run is left. Its id
// is ours to signal until it is reaped.
void endRun(pid_t pid) {
  (void)::kill(pid, SIGTERM);
  (void)reap(pid);
}
#else
// Waits, for a short while, until no process of group `pgid` runs, so that
// none is still inside a write when the caller goes on to use the file.
// Killed members that nobody reaps count as running until then.
void awaitGroupGone(pid_t pgid) {
  const auto until = Clock::now() + kGroupGoneWait;
  auto pause = std::chrono::microseconds(100);
  while (::kill(-pgid, 0) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

// Ends the child's process group: SIGTERM, a grace period so that tools can
// remove their temporary files, then SIGKILL for whatever is left. The leader
// is reaped only after the last signal, so its id still names the group.
void endRun(pid_t pid) {
  (void)::kill(-pid, SIGTERM);
  const auto graceEnd = Clock::now() + kKillGrace;
  auto pause = std::chrono::microseconds(200);
  while (!ended(pid) && Clock::now() < graceEnd) {
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
  }
  (void)::kill(-pid, SIGKILL);
  (void)reap(pid);
  awaitGroupGone(pid);
}
#endif

// Keeps the last `keep` bytes of what `sink` held followed by `data`.
void appendTail(std::vector<uint8_t>* sink, const uint8_t* data, size_t n, size_t keep) {
  if (n >= keep) {
    sink->assign(data + (n - keep), data + n);
    return;
  }
  if (size_t total = sink->size() + n; total > keep) {
    sink->erase(sink->begin(), sink->begin() + static_cast<std::ptrdiff_t>(total - keep));
  }
  sink->insert(sink->end(), data, data + n);
}

std::atomic<bool> stopping{false};

// A started child (the tool's guard, or the tool leading a process group of
// its own), the read ends of its output pipes (none for a stream that goes
// elsewhere) and, for a guard, of the pipe it reports the tool's status on.
struct Child {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
  UniqueFd status;
};

// Reads what the child reports through `reportFd` until exec closes it, and
// closes it. Returns the failed start step, or success once exec succeeded.
Error awaitExec(UniqueFd reportFd, const std::string& program, const std::string& dir) {
  ToolStartReport report{};
  ssize_t n;
  while ((n = ::read(reportFd.Get(), &report, sizeof report)) < 0 && errno == EINTR) {
  }
  reportFd.Reset();
  if (n != static_cast<ssize_t>(sizeof report)) return Error::Ok();
  switch (report.step) {
    case kStepChdir:
      return SysError("chdir", dir, report.err);
    case kStepExec:
      return SysError("exec", program, report.err);
    case kStepGuardExec:
      return SysError("exec the guard of", program, report.err);
    case kStepFork:
      return SysError("fork", program, report.err);
    default:
      return SysError("redirect standard streams of", program, report.err);
  }
}

// Forks and execs `program` (see childMain) or, with kGuarded, its guard,
// its standard output a new pipe or, when `stdoutFd` >= 0, that descriptor.
// Returns once the tool's exec has succeeded, with *child filled in, or
// failed, with the child reaped and nothing open.
Error spawn(const std::string& program, const std::vector<std::string>& argv, const std::string& dir,
            int stdoutFd, Child* child) {
  const bool outToPipe = stdoutFd < 0;
  const pid_t self = ::getpid();
  const std::vector<std::string> runArgv = kGuarded ? ToolGuardArgv(self, program, argv) : argv;
  const std::string runProgram = kGuarded ? ToolGuardProgram() : program;
  std::vector<char*> cargv;
  cargv.reserve(runArgv.size() + 1);
  for (const std::string& a : runArgv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  UniqueFd outRead, outWrite, errRead, errWrite, reportRead, reportWrite, statusRead, statusWrite;
  pid_t pid;
  {
    MutexLock lock(&spawnMu);
    Error e = outToPipe ? makePipe(&outRead, &outWrite) : Error::Ok();
    if (!e) e = makePipe(&errRead, &errWrite);
    if (!e) e = makePipe(&reportRead, &reportWrite);
    if (!e && kGuarded) e = makePipe(&statusRead, &statusWrite);
    if (e) return e;  // the pipes made so far close on the way out
    pid = ::fork();
    if (pid == 0) {
      childMain(runProgram.c_str(), cargv.data(), dir.c_str(), outToPipe ? outWrite.Get() : stdoutFd,
                errWrite.Get(), reportWrite.Get(), kGuarded ? statusWrite.Get() : -1, self);
    }
  }
  const int forkErr = errno;
  outWrite.Reset();
  errWrite.Reset();
  reportWrite.Reset();
  statusWrite.Reset();
  if (pid < 0) return SysError("fork", program, forkErr);
  if (kGuarded) {
    // Read once the guard has ended: a guard that was killed has written nothing.
    (void)::fcntl(statusRead.Get(), F_SETFL, O_NONBLOCK);
  } else {
    (void)::setpgid(pid, pid);  // also from here, so a timeout never finds the group missing
  }

  // The report pipe closes on the tool's successful exec; otherwise it says what failed.
  if (Error e = awaitExec(std::move(reportRead), program, dir)) {
    (void)reap(pid);
    return e;  // the output pipes close on the way out
  }
  *child = Child{pid, std::move(outRead), std::move(errRead), std::move(statusRead)};
  return Error::Ok();
}

// The tool's wait status as its guard, now ended, reported it, or kStatusLost.
int reportedStatus(const UniqueFd& fd) {
  int status = 0;
  ssize_t n;
  while ((n = ::read(fd.Get(), &status, sizeof status)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof status) ? status : kStatusLost;
}

// How the watch over a running child ended.
enum class WatchEnd {
  kEnded,     // the child ended (what the tool left killed) and its output was read
  kTimedOut,  // the deadline passed, or the child could no longer be watched
  kStopped,   // StopAllProcesses was called while the child ran
};

// Drains both pipes of `child` into `output` (the last `keepBytes` of each)
// while it runs, and closes them. Its end is not the end of the output: a
// process the tool left may hold the pipes open, so once the child has ended
// (a guard ends only once that is killed; a bare tool's group is killed
// here) what is left is read. The child stays unreaped, so its id keeps
// naming it (and a bare tool's group) for the caller's end of it.
WatchEnd collectOutput(Child& child, Clock::time_point deadline, size_t keepBytes, ProcessOutput* output) {
  const pid_t pid = child.pid;
  // Where the system offers it, a descriptor that becomes readable when the
  // child ends wakes the wait at once; without one the child's end is looked
  // for at growing intervals.
  UniqueFd pidFd;
#if defined(__linux__) && defined(SYS_pidfd_open)
  pidFd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  // fds[i] is a copy of *owners[i], made -1 when the owner closes it.
  struct pollfd fds[3] = {{child.out.Get(), POLLIN, 0}, {child.err.Get(), POLLIN, 0}, {pidFd.Get(), POLLIN, 0}};
  UniqueFd* const owners[3] = {&child.out, &child.err, &pidFd};
  std::vector<uint8_t>* sinks[2] = {&output->out, &output->err};
  uint8_t buf[64 * 1024];
  WatchEnd how = WatchEnd::kEnded;
  bool childEnded = false;
  auto until = deadline;
  auto pause = std::chrono::milliseconds(1);  // how often to look for the child's end
  for (;;) {
    bool lost = false;
    if (!childEnded && ended(pid, &lost)) {
      childEnded = true;
      owners[2]->Reset();
      fds[2].fd = -1;
      // A guard ends only once it has ended whatever the tool left; a bare
      // tool's group is ended here.
      if (!lost && !kGuarded) (void)::kill(-pid, SIGKILL);
      until = std::min(deadline, Clock::now() + kDrainAfterEnd);
    }
    if (childEnded && fds[0].fd < 0 && fds[1].fd < 0) break;
    if (!childEnded && stopping.load()) {
      how = WatchEnd::kStopped;  // the poll below wakes at least every 25 ms while the child runs
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      if (!childEnded) how = WatchEnd::kTimedOut;
      break;  // an ended child: whatever still holds the pipes left the group
    }
    // The stop flag is looked at every 25 ms at least.
    auto wait = childEnded ? left : std::min(left, fds[2].fd >= 0 ? std::chrono::milliseconds(25) : pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
    int r = ::poll(fds, 3, static_cast<int>(std::min<long long>(wait.count(), 60'000)));
    if (r < 0 && errno != EINTR) {
      if (!childEnded) how = WatchEnd::kTimedOut;  // cannot watch the child any more: end it rather than hang
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        appendTail(sinks[i], buf, static_cast<size_t>(got), keepBytes);
      } else if (got == 0 || errno != EINTR) {
        owners[i]->Reset();
        fds[i].fd = -1;  // poll ignores negative descriptors
        pause = std::chrono::milliseconds(1);  // the child's end is likely near
      }
    }
  }
  for (UniqueFd* owner : owners) owner->Reset();
  return how;
}

// Ends what is left of the run after a watch that ended `how`, reaps the
// child and returns the run's result; `reported` is the tool's status from
// its guard.
Error endChild(pid_t pid, WatchEnd how, std::chrono::milliseconds limit, int reported) {
  switch (how) {
    case WatchEnd::kStopped:
      endRun(pid);
      return Error(std::string(kErrProcessesStopped));
    case WatchEnd::kTimedOut:
      endRun(pid);
      return Error(fmt::format("{} after {} ms", kErrProcessTimedOut, limit.count()));
    case WatchEnd::kEnded:
      break;
  }
  const int status = reap(pid);
#if defined(__linux__)
  (void)status;  // the guard's own, which says nothing of the tool
  return statusError(reported);
#else
  (void)reported;
  if (status != kStatusLost) awaitGroupGone(pid);
  return statusError(status);
#endif
}

}  // namespace

void StopAllProcesses() { stopping.store(true); }
void ResumeProcessesForTesting() { stopping.store(false); }

Error RunProcess(const std::string& program, const std::vector<std::string>& argv, const std::string& dir,
                 const ProcessOptions& options, ProcessOutput* output) {
  output->out.clear();
  output->err.clear();
  if (stopping.load()) return Error(std::string(kErrProcessesStopped));
  const auto deadline = Clock::now() + options.limit;
  Child child;
  if (Error e = spawn(program, argv, dir, options.stdoutFd, &child)) return e;
  const WatchEnd how = collectOutput(child, deadline, options.keepBytes, output);
  const int reported = kGuarded && how == WatchEnd::kEnded ? reportedStatus(child.status) : kStatusLost;
  return endChild(child.pid, how, options.limit, reported);
}

}  // namespace util
