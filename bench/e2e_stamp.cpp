// Stands in a tools directory for one tool of the end-to-end benchmark:
// runs the real tool of the same name from $E2E_REAL_TOOLS with the same
// arguments, standard streams and process group, waits for it, appends
// "<start ns> <exit ns> <cpu ns> <name> <fingerprint> <arguments...>"
// (CLOCK_REALTIME; the CPU time of the tool and what it waited for) to
// $E2E_STAMPS and exits as the tool did. The benchmark uses the exit time of
// an image's last tool to measure how late the service's final event follows
// it. The fingerprint ("<size>-<FNV-1a of the first 64 KiB, hex>", or "-") is
// of the file the first argument naming one held when the tool started: the
// service's tools run on private copies named after nothing, and the first
// tool of a chain sees the original's bytes, which tell the image.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string fingerprint(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--output=", 0) == 0) arg = arg.substr(9);
    struct stat st {};
    if (::stat(arg.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    static char buf[64 * 1024];
    size_t got = 0;
    for (ssize_t n; got < sizeof buf && (n = ::read(fd, buf + got, sizeof buf - got)) > 0;) {
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    uint64_t h = 14695981039346656037ull;
    for (size_t k = 0; k < got; ++k) h = (h ^ static_cast<unsigned char>(buf[k])) * 1099511628211ull;
    char text[64];
    std::snprintf(text, sizeof text, "%lld-%016llx", static_cast<long long>(st.st_size),
                  static_cast<unsigned long long>(h));
    return text;
  }
  return "-";
}

}  // namespace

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
  const std::string print = fingerprint(argc, argv);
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
                     std::to_string(cpuNs) + " " + name + " " + print;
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
