// Times GrepImages against `find DIR -type f` on the same generated tree.
//
// Usage: grep_images [files [folders [runs]]]   (defaults 100000 1000 5)
// Builds the tree in a fresh temporary directory, warms the caches with one
// untimed run of each, then prints the median of `runs` timed runs of each
// and their ratio. The tree is removed afterwards.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/util/file.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 100 files per folder by default, folders two levels deep (groups of 10
// under the root), names mixing image and other extensions and cases.
void makeTree(const std::string& root, int files, int folders) {
  static const char* kExts[] = {".png", ".jpg", ".PNG", ".jpeg", ".txt", ".gif", ".JPG", ".png"};
  for (int f = 0; f < folders; ++f) {
    const std::string dir = root + "/g" + std::to_string(f / 10) + "/f" + std::to_string(f);
    std::filesystem::create_directories(dir);
    const int count = files / folders + (f < files % folders ? 1 : 0);
    for (int i = 0; i < count; ++i) {
      const std::string p = dir + "/img" + std::to_string(i) + kExts[i % 8];
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, "x", 1) != 1) {
        std::perror(p.c_str());
        std::exit(1);
      }
      ::close(fd);
    }
  }
}

// Runs find with its output discarded; returns the wall time in ms.
double timeFind(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"find", root.c_str(), "-type", "f", nullptr};
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("posix_spawnp find");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = msSince(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return ms;
}

double timeGrep(const std::string& root, size_t* found) {
  const auto start = Clock::now();
  const util::ImageFileMap map = util::GrepImages({root});
  const double ms = msSince(start);
  *found = map.size();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int folders = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  if (files <= 0 || folders <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: %s [files [folders [runs]]]\n", argv[0]);
    return 2;
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "grep_images_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  const auto genStart = Clock::now();
  makeTree(root, files, folders);
  std::printf("tree: %d files in %d folders under %s (made in %.0f ms)\n", files, folders, root.c_str(),
              msSince(genStart));

  size_t found = 0;
  timeFind(root);  // warm the dentry and inode caches for both
  timeGrep(root, &found);

  std::vector<double> grepMs, findMs;
  for (int r = 0; r < runs; ++r) {  // interleaved, so load from other processes hits both alike
    findMs.push_back(timeFind(root));
    grepMs.push_back(timeGrep(root, &found));
  }
  const double g = median(grepMs), f = median(findMs);
  std::printf("images found by GrepImages: %zu\n", found);
  std::printf("GrepImages:   median %8.1f ms  (min %.1f) over %d runs\n", g, *std::min_element(grepMs.begin(), grepMs.end()), runs);
  std::printf("find -type f: median %8.1f ms  (min %.1f) over %d runs\n", f, *std::min_element(findMs.begin(), findMs.end()), runs);
  std::printf("ratio GrepImages / find: %.2f (target <= 1.5)\n", g / f);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
