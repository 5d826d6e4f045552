// The fake cjpeg-mod of the event benchmark (ws_events.cpp): prints the JPEG
// at its last argument less its last 100 bytes, so that the compression
// succeeds, and as its very last act appends "<path> <CLOCK_MONOTONIC ns>" to
// the file named by $WS_BENCH_STAMPS. Kept tiny: its exit is timed.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int in = ::open(argv[argc - 1], O_RDONLY);
  if (in < 0) return 1;
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  ::close(in);
  if (data.size() <= 100) return 1;
  for (size_t off = 0, left = data.size() - 100; left > 0;) {
    ssize_t n = ::write(STDOUT_FILENO, data.data() + off, left);
    if (n <= 0) return 1;
    off += static_cast<size_t>(n);
    left -= static_cast<size_t>(n);
  }
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  std::string line = std::string(argv[argc - 1]) + " " + std::to_string(ts.tv_sec * 1000000000LL + ts.tv_nsec) + "\n";
  int fd = ::open(std::getenv("WS_BENCH_STAMPS"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  (void)!::write(fd, line.data(), line.size());
  _exit(0);
}
