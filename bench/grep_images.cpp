// Times GrepImages against find doing the same work on the same generated
// tree: the same name filters (-iname *.png, *.jpg, *.jpeg), a status query
// of each match, and the list "path size" written to a file, one line each.
//
// Usage: grep_images [files [folders [rounds]]]   (defaults 100000 1000 5)
// Builds the tree in a fresh temporary directory, warms the caches with one
// untimed run of each and checks that both wrote the same list, then times
// `rounds` interleaved rounds (find, ours, find, ours, ...) and prints the
// median and spread (max - min) of each and the ratio of the medians. The
// tree is removed afterwards.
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
#include <fstream>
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

// Runs find with the same filters as GrepImages, writing "path size" lines
// to `listPath`; returns the wall time in ms.
double timeFind(const std::string& root, const std::string& listPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, listPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const char* argv[] = {"find", root.c_str(), "(", "-iname", "*.png", "-o", "-iname", "*.jpg", "-o", "-iname",
                        "*.jpeg", ")", "-printf", "%p %s\n", nullptr};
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

// Walks with GrepImages (which stats every match) and writes the same
// "path size" lines to `listPath`; returns the wall time in ms.
double timeGrep(const std::string& root, const std::string& listPath, size_t* found) {
  const auto start = Clock::now();
  const util::ImageFileMap map = util::GrepImages({root});
  std::string text;
  text.reserve(map.size() * (root.size() + 32));
  for (const auto& [path, info] : map) {
    text += path;
    text += ' ';
    text += std::to_string(info.size);
    text += '\n';
  }
  std::FILE* f = std::fopen(listPath.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::perror(listPath.c_str());
    std::exit(1);
  }
  const double ms = msSince(start);
  *found = map.size();
  return ms;
}

// The lines of a file, sorted: the two sides list the same entries in
// different orders.
std::vector<std::string> sortedLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

double spread(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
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

  const std::string findList = root + ".find", grepList = root + ".grep";
  size_t found = 0;
  timeFind(root, findList);  // warms the dentry and inode caches for both
  timeGrep(root, grepList, &found);
  if (sortedLines(findList) != sortedLines(grepList)) {
    std::fprintf(stderr, "find and GrepImages listed different entries (%s, %s)\n", findList.c_str(),
                 grepList.c_str());
    return 1;
  }

  std::vector<double> grepMs, findMs;
  for (int r = 0; r < runs; ++r) {  // interleaved, so load from other processes hits both alike
    findMs.push_back(timeFind(root, findList));
    grepMs.push_back(timeGrep(root, grepList, &found));
  }
  const double g = median(grepMs), f = median(findMs);
  std::printf("images listed by both: %zu (the same \"path size\" lines)\n", found);
  std::printf("%-34s %10s %10s\n", "", "median ms", "spread ms");
  std::printf("%-34s %10.1f %10.1f\n", "GrepImages + write the list", g, spread(grepMs));
  std::printf("%-34s %10.1f %10.1f\n", "find ( -iname ... ) -printf", f, spread(findMs));
  std::printf("ratio GrepImages / find: %.2f over %d interleaved rounds (target <= 1.5)\n", g / f, runs);

  std::filesystem::remove(findList);
  std::filesystem::remove(grepList);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
