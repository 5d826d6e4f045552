// Stands in a tools directory for one tool of the end-to-end benchmark:
// runs the real tool of the same name from $E2E_REAL_TOOLS with the same
// arguments, standard streams and process group, waits for it, appends
// "<start ns> <exit ns> <cpu ns> <name> <arguments...>" (CLOCK_REALTIME; the
// CPU time of the tool and what it waited for) to $E2E_STAMPS and
// exits as the tool did. The benchmark uses the exit time of an image's last
// tool to measure how late the service's final event follows it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* real = std::getenv("E2E_REAL_TOOLS");
  const char* stamps = std::getenv("E2E_STAMPS");
  if (real == nullptr || stamps == nullptr) {
    std::fprintf(stderr, "e2e_stamp: E2E_REAL_TOOLS and E2E_STAMPS must be set\n");
    return 1;
  }
  std::string name = argv[0];
  name = name.substr(name.find_last_of('/') + 1);
  const std::string program = std::string(real) + "/" + name;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t startNs = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    argv[0] = const_cast<char*>(program.c_str());
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
  }
  auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_usec} * 1000; };
  const int64_t cpuNs = ns(ru.ru_utime) + ns(ru.ru_stime);
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::string line = std::to_string(startNs) + " " + std::to_string(int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec) + " " +
                     std::to_string(cpuNs) + " " + name;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  const int fd = ::open(stamps, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
