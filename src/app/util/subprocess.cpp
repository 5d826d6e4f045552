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
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstring>
#include <thread>

#include "app/util/mutex.h"

namespace util {
namespace {

using Clock = std::chrono::steady_clock;

// Between creating our pipes and marking them close-on-exec, a fork on another
// thread would hand them to an unrelated child, which would then hold our
// pipes open and hide the end of our own child's output. Every child of the
// service is started here, so one lock around pipe creation and fork closes
// that window portably (macOS has no pipe2).
Mutex spawnMu;

// How long a timed-out group gets between SIGTERM and SIGKILL.
constexpr auto kKillGrace = std::chrono::seconds(2);

// Which step of the child's start failed; sent with errno over the report pipe.
enum StartStep : int { kStepChdir = 1, kStepExec = 2, kStepIo = 3 };

struct StartReport {
  int step;
  int err;
};

Error makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return SysError("pipe", "", errno);
  for (int i = 0; i < 2; ++i) (void)::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return Error::Ok();
}

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Closes every descriptor from `from` up, but `keep`. Only async-signal-safe calls.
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
  StartReport r{step, errno};
  (void)!::write(reportFd, &r, sizeof r);
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void childMain(const char* program, char* const* argv, const char* dir, int outFd, int errFd,
                            int reportFd) {
  auto fail = [reportFd](int step) { failStart(reportFd, step); };
  (void)::setpgid(0, 0);
  // The service may ignore or block signals (SIGPIPE above all); a tool must
  // start with the defaults, as it would from a shell.
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) (void)::sigaction(sig, &dfl, nullptr);

  int nullFd = ::open("/dev/null", O_RDONLY);
  if (nullFd < 0) fail(kStepIo);
  if (::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) fail(kStepIo);
  // Descriptors the service opened without close-on-exec (sockets) stay ours.
  closeFrom(3, reportFd);
  if (::chdir(dir) != 0) fail(kStepChdir);
  ::execv(program, argv);
  failStart(reportFd, kStepExec);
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

// Waits for `pid` to end until `deadline`. Returns true iff it ended; it is
// reaped (status in *status) unless `reap` is false.
bool waitUntil(pid_t pid, Clock::time_point deadline, bool reap, int* status) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    siginfo_t info{};
    int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
    int r = reap ? static_cast<int>(::waitpid(pid, status, WNOHANG))
                 : ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    if (reap ? r == pid : (r == 0 && info.si_pid == pid)) return true;
    if (r < 0 && errno != EINTR) {
      *status = kStatusLost;
      return true;  // not our child any more (reaped elsewhere): nothing to wait for
    }
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
  }
}

// Ends the child's process group: SIGTERM, a grace period so that tools can
// remove their temporary files, then SIGKILL for whatever is left. The leader
// is reaped only after the last signal, so its id still names the group.
void killGroup(pid_t pid) {
  (void)::kill(-pid, SIGTERM);
  int status;
  (void)waitUntil(pid, Clock::now() + kKillGrace, /*reap=*/false, &status);
  (void)::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Error RunProcess(const std::string& program, const std::vector<std::string>& argv, const std::string& dir,
                 std::chrono::milliseconds limit, ProcessOutput* output) {
  output->out.clear();
  output->err.clear();
  const auto deadline = Clock::now() + limit;

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, reportPipe[2] = {-1, -1};
  pid_t pid;
  {
    MutexLock lock(&spawnMu);
    Error e = makePipe(outPipe);
    if (!e) e = makePipe(errPipe);
    if (!e) e = makePipe(reportPipe);
    if (e) {
      for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &reportPipe[0], &reportPipe[1]})
        closeFd(fd);
      return e;
    }
    pid = ::fork();
    if (pid == 0) childMain(program.c_str(), cargv.data(), dir.c_str(), outPipe[1], errPipe[1], reportPipe[1]);
  }
  const int forkErr = errno;
  closeFd(&outPipe[1]);
  closeFd(&errPipe[1]);
  closeFd(&reportPipe[1]);
  if (pid < 0) {
    closeFd(&outPipe[0]);
    closeFd(&errPipe[0]);
    closeFd(&reportPipe[0]);
    return SysError("fork", program, forkErr);
  }
  (void)::setpgid(pid, pid);  // also from here, so a timeout never finds the group missing

  // The report pipe closes on a successful exec; otherwise it says what failed.
  StartReport report{};
  ssize_t n;
  while ((n = ::read(reportPipe[0], &report, sizeof report)) < 0 && errno == EINTR) {
  }
  closeFd(&reportPipe[0]);
  if (n == static_cast<ssize_t>(sizeof report)) {
    closeFd(&outPipe[0]);
    closeFd(&errPipe[0]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (report.step) {
      case kStepChdir:
        return SysError("chdir", dir, report.err);
      case kStepExec:
        return SysError("exec", program, report.err);
      default:
        return SysError("redirect standard streams of", program, report.err);
    }
  }

  // Drain both pipes until both reach end of file.
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::vector<uint8_t>* sinks[2] = {&output->out, &output->err};
  uint8_t buf[64 * 1024];
  bool timedOut = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r < 0 && errno != EINTR) {
      timedOut = true;  // cannot watch the child any more: end it rather than hang
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->insert(sinks[i]->end(), buf, buf + got);
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
      }
    }
  }
  for (auto& p : fds) closeFd(&p.fd);

  int status = 0;
  if (!timedOut && !waitUntil(pid, deadline, /*reap=*/true, &status)) timedOut = true;
  if (timedOut) {
    killGroup(pid);
    return Error(fmt::format("{} after {} ms", kErrProcessTimedOut, limit.count()));
  }
  return statusError(status);
}

}  // namespace util
