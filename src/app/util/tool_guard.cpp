#include "app/util/tool_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/util/mutex.h"

namespace util {
namespace {

// The first argument that makes a start of this executable a guard. Only
// RunProcess passes it, followed by the service's pid and the tool's program.
constexpr const char* kMarker = "--tool-guard";

Mutex programMu;
std::string programForTesting GUARDED_BY(programMu);  // empty: none set

// Where the guard's own executable lies, or kToolGuardExe.
std::string findProgram() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return kToolGuardExe;
  const std::string exe(buf, static_cast<size_t>(n));
  if (exe.ends_with(" (deleted)") || exe.find('/') == std::string::npos) return kToolGuardExe;
  const std::string dir = exe.substr(0, exe.rfind('/'));
  for (const std::string& candidate :
       {dir + "/" + kToolGuardName, dir + "/../lib/compress-server/" + kToolGuardName}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return kToolGuardExe;
}

}  // namespace

std::string ToolGuardProgram() {
  static const std::string found = findProgram();
  MutexLock lock(&programMu);
  return programForTesting.empty() ? found : programForTesting;
}

void SetToolGuardProgramForTesting(const std::string& program) {
  MutexLock lock(&programMu);
  programForTesting = program;
}

std::vector<std::string> ToolGuardArgv(pid_t service, const std::string& program,
                                       const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"tool-guard", kMarker, std::to_string(service), program};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

#if defined(__linux__)
namespace {

using Clock = std::chrono::steady_clock;
using Pids = std::vector<pid_t>;

// Trees deeper than this are walked from where they stand at the next
// sweep: by then the killed ancestors' children are the guard's own.
constexpr int kMaxDepth = 64;
// How often the guard sweeps again while processes it has killed are left.
constexpr auto kSweepEvery = std::chrono::milliseconds(5);

// Whether the kernel keeps each thread's list of children in /proc.
bool childrenFiles = false;

void reportStart(int step) {
  ToolStartReport r{step, errno};
  (void)!::write(kToolGuardReportFd, &r, sizeof r);
}

// Reads the process ids listed, blank-separated, in the file at `path`.
void readPids(const char* path, Pids* out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  long cur = -1;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        cur = (cur < 0 ? 0 : cur * 10) + (buf[i] - '0');
      } else if (cur >= 0) {
        out->push_back(static_cast<pid_t>(cur));
        cur = -1;
      }
    }
  }
  if (cur >= 0) out->push_back(static_cast<pid_t>(cur));
  ::close(fd);
}

// The parent of process `pid` as /proc shows it, or -1.
pid_t parentOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
  const char* close = std::strrchr(buf, ')');
  int ppid = -1;
  return close != nullptr && std::sscanf(close + 1, " %*c %d", &ppid) == 1 ? ppid : -1;
}

// Sends `sig` to `pid` iff it is a child of `parent`. A child of the guard's
// is its own until the guard reaps it; any other may have ended, been reaped
// by its parent and left its number to a process of another run or account.
// A pidfd holds on to the process it was opened for, so the parent seen after
// opening it is that process's parent, and the signal goes to no other.
void signalChild(pid_t self, pid_t parent, pid_t pid, int sig) {
  if (parent == self) {
    (void)::kill(pid, sig);
    return;
  }
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    if (parentOf(pid) == parent) (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    ::close(fd);
    return;
  }
  if (errno != ENOSYS) return;  // gone
#endif
  // Kernels before 5.3: the window between the look and the signal stays open.
  if (parentOf(pid) == parent) (void)::kill(pid, sig);
}

// The processes `pid` started that are still there (zombies included).
Pids childrenOf(pid_t pid) {
  Pids out;
  char path[320];
  if (childrenFiles) {
    // A thread's children are listed under that thread.
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* tasks = ::opendir(path);
    if (tasks == nullptr) return out;
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::snprintf(path, sizeof path, "/proc/%d/task/%s/children", static_cast<int>(pid), e->d_name);
      readPids(path, &out);
    }
    ::closedir(tasks);
    return out;
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t candidate = static_cast<pid_t>(std::atoi(e->d_name));
    if (parentOf(candidate) == pid) out.push_back(candidate);
  }
  ::closedir(proc);
  return out;
}

// Sends `sig` to every process under `root`, each before the processes it
// started are looked for: once SIGKILL is pending a process cannot start
// another, so the list read after it is whole, but for processes being
// re-parented meanwhile, which the next sweep finds among the guard's own.
void signalDescendants(pid_t self, pid_t root, int sig, int depth = 0) {
  for (pid_t child : childrenOf(root)) {
    signalChild(self, root, child, sig);
    if (depth < kMaxDepth) signalDescendants(self, child, sig, depth + 1);
  }
}

// Waits until none of the run's processes is left, ending them as the
// header describes; returns the tool's wait status, or false in *ended when
// it was never collected.
int watch(pid_t service, pid_t tool, bool* ended) {
  const pid_t self = ::getpid();
  sigset_t wake;
  sigemptyset(&wake);
  for (int sig : {SIGCHLD, SIGHUP, SIGTERM}) sigaddset(&wake, sig);
  int status = 0;
  bool asked = false, killing = false;
  Clock::time_point graceEnd, giveUp;
  *ended = false;
  for (;;) {
    bool left = true;
    for (;;) {
      int st = 0;
      const pid_t w = ::waitpid(-1, &st, WNOHANG);
      if (w > 0) {
        if (w == tool) {
          *ended = true;
          status = st;
        }
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      left = w == 0;  // ECHILD: every process of the run is gone, re-parented ones included
      break;
    }
    if (!left) break;
    const auto now = Clock::now();
    if (!killing && (*ended || ::getppid() != service || (asked && now >= graceEnd))) {
      killing = true;
      giveUp = now + kToolGuardGiveUp;
    }
    if (killing) {
      signalDescendants(self, self, SIGKILL);
      if (now >= giveUp) break;
    }
    siginfo_t info{};
    int sig;
    if (killing || asked) {
      const auto wait = killing ? std::chrono::nanoseconds(kSweepEvery) : graceEnd - now;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      sig = ::sigtimedwait(&wake, &info, &ts);
    } else {
      sig = ::sigwaitinfo(&wake, &info);  // the tool's end, the service's death or its request
    }
    if (sig == SIGTERM && !asked && !killing) {
      asked = true;
      graceEnd = Clock::now() + kToolGuardGrace;
      signalDescendants(self, self, SIGTERM);  // time for the tools to remove their temporary files
    }
  }
  return status;
}

int guardMain(pid_t service, const char* program, char* const* toolArgv) {
  // The service may die from here on: the signal wakes the watch, which
  // then finds another parent. Had it died before, nothing is started.
  (void)::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != service) return 0;
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
  childrenFiles = ::access(self, R_OK) == 0;

  // Every signal waits for the watch, which takes only its three.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(SIGCHLD, &dfl, nullptr);  // an ignored SIGCHLD would reap the tool behind our back
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &all, nullptr);
  (void)::fcntl(kToolGuardReportFd, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(kToolGuardStatusFd, F_SETFD, FD_CLOEXEC);

  const pid_t guard = ::getpid();
  const pid_t tool = ::fork();
  if (tool < 0) {
    reportStart(kStepFork);
    return 127;
  }
  if (tool == 0) {
    // Should the guard be killed outright, the tool goes with it.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) ::_exit(127);
    (void)::setpgid(0, 0);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program, toolArgv);
    reportStart(kStepExec);
    ::_exit(127);
  }
  (void)::setpgid(tool, tool);
  ::close(kToolGuardReportFd);  // from now on the tool's exec closes the last copy

  bool ended = false;
  const int status = watch(service, tool, &ended);
  if (ended) (void)!::write(kToolGuardStatusFd, &status, sizeof status);
  return 0;
}

// Runs before main (and before the executable's other static objects are
// made): a start with the marker is a guard, and never reaches main. glibc
// passes the program's arguments to these functions.
__attribute__((constructor(101))) void runGuardIfAsked(int argc, char** argv, char** /*envp*/) {
  if (const int status = ToolGuardMain(argc, argv); status >= 0) ::_exit(status);
}

}  // namespace

int ToolGuardMain(int argc, char** argv) {
  if (argc < 5 || argv == nullptr || std::strcmp(argv[1], kMarker) != 0) return -1;
  char* end = nullptr;
  const long service = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || service <= 0) return -1;
  return guardMain(static_cast<pid_t>(service), argv[3], argv + 4);
}
#else
int ToolGuardMain(int, char**) { return -1; }
#endif

}  // namespace util
