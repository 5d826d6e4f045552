#include "app/util/cpu_share.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <numeric>
#include <string>

namespace util {

namespace {

// How deep the descendants of a tool are followed: a wrapper and its worker,
// with room to spare; a tool that nests deeper keeps its inner processes free.
constexpr int kMaxDepth = 4;

// The processors this process may use: a job thread's own set, which the
// share never narrows.
bool allowedCpus(cpu_set_t* set) {
  CPU_ZERO(set);
  return ::sched_getaffinity(0, sizeof *set, set) == 0;
}

// Gives `set` to every thread of `pid` and then to its descendants: a
// process forked after its parent got the set inherits it.
void applyTree(pid_t pid, const cpu_set_t& set, int depth) {
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(taskDir.c_str());
  if (dir == nullptr) {
    (void)::sched_setaffinity(pid, sizeof set, &set);
    return;
  }
  std::vector<pid_t> tids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  for (pid_t tid : tids) (void)::sched_setaffinity(tid, sizeof set, &set);
  if (depth >= kMaxDepth) return;
  for (pid_t tid : tids) {
    const std::string children = taskDir + "/" + std::to_string(tid) + "/children";
    std::FILE* f = std::fopen(children.c_str(), "re");
    if (f == nullptr) continue;
    long child;
    std::vector<pid_t> found;
    while (std::fscanf(f, "%ld", &child) == 1) found.push_back(static_cast<pid_t>(child));
    std::fclose(f);
    for (pid_t c : found) applyTree(c, set, depth + 1);
  }
}

}  // namespace

CpuShare& CpuShare::Instance() {
  static CpuShare* share = new CpuShare();
  return *share;
}

std::vector<bool> CpuShare::Crowded(const std::vector<double>& costs, size_t cpus) {
  std::vector<bool> crowded(costs.size(), false);
  // On one processor everything shares it already.
  if (cpus <= 1 || costs.size() <= cpus) return crowded;
  std::vector<size_t> order(costs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (costs[a] != costs[b]) return costs[a] < costs[b];
    return a > b;
  });
  for (size_t i = 0; i < costs.size() - cpus + 1; ++i) crowded[order[i]] = true;
  return crowded;
}

void CpuShare::Add(pid_t pid, double cost) {
  MutexLock lock(&mu_);
  runs_.push_back(Run{pid, cost, arrivals_++, false});
  spread();
}

void CpuShare::Remove(pid_t pid) {
  MutexLock lock(&mu_);
  auto it = std::find_if(runs_.begin(), runs_.end(), [pid](const Run& r) { return r.pid == pid; });
  if (it == runs_.end()) return;
  runs_.erase(it);
  spread();
}

size_t CpuShare::SizeForTesting() {
  MutexLock lock(&mu_);
  return runs_.size();
}

void CpuShare::spread() {
  cpu_set_t all;
  if (!allowedCpus(&all)) return;  // the runs keep the sets they have
  const size_t cpus = static_cast<size_t>(CPU_COUNT(&all));
  std::vector<double> costs;
  costs.reserve(runs_.size());
  for (const Run& r : runs_) costs.push_back(r.cost);
  const std::vector<bool> crowded = Crowded(costs, cpus);

  // The shared processor: the last one allowed.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  for (size_t i = 0; i < runs_.size(); ++i) {
    Run& run = runs_[i];
    // A crowded run gets its set again every time, for a process its tool
    // forked while the set was being given; a free one only when it changes.
    if (crowded[i]) {
      applyTree(run.pid, one, 0);
    } else if (run.shared) {
      applyTree(run.pid, all, 0);
    }
    run.shared = crowded[i];
  }
}

}  // namespace util
