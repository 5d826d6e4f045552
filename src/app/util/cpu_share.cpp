#include "app/util/cpu_share.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <utility>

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

// The numeric names in the folder `path` (a process's threads).
std::vector<pid_t> idsIn(const std::string& path) {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return ids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return ids;
}

// Calls `visit(process, its threads)` for `pid` and then for each of its
// descendants, `depth` levels down at most. A process is visited before its
// children are listed, so one forked after `visit` gave its parent a
// processor set inherits that set.
template <class Visit>
void walkTree(pid_t pid, int depth, const Visit& visit) {
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  const std::vector<pid_t> tids = idsIn(taskDir);
  visit(pid, tids);
  if (depth >= kMaxDepth) return;
  for (pid_t tid : tids) {
    std::FILE* f = std::fopen((taskDir + "/" + std::to_string(tid) + "/children").c_str(), "re");
    if (f == nullptr) continue;
    long child;
    std::vector<pid_t> found;
    while (std::fscanf(f, "%ld", &child) == 1) found.push_back(static_cast<pid_t>(child));
    std::fclose(f);
    for (pid_t c : found) walkTree(c, depth + 1, visit);
  }
}

// The kernel's sched_attr, which neither this C library nor the kernel
// header that clashes with it can give here.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for the ordinary policies: the time slice asked for
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t utilMin;
  std::uint32_t utilMax;
};
constexpr std::uint64_t kResetOnFork = 0x01;

bool readAttr(pid_t tid, SchedAttr* attr) {
  *attr = SchedAttr{};
  return ::syscall(SYS_sched_getattr, tid, attr, sizeof *attr, 0) == 0;
}

// Asks the tools' long time slice for thread `tid` (0: the calling thread),
// keeping its policy and niceness. Only for the ordinary policies: anything
// else was set by someone who meant it.
void takeToolSlice(pid_t tid) {
  constexpr std::uint64_t ns = CpuShare::kToolSlice;
  SchedAttr attr;
  if (!readAttr(tid, &attr)) return;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return;
  if (attr.runtime == ns) return;
  attr.size = sizeof attr;
  attr.flags &= kResetOnFork;
  attr.runtime = ns;
  (void)::syscall(SYS_sched_setattr, tid, &attr, 0);
}

// Gives `set` and the tools' long time slice to every thread of `pid` and
// of its descendants: the slice again for a process started some other way.
void applyTree(pid_t pid, const cpu_set_t& set) {
  walkTree(pid, 0, [&set](pid_t process, const std::vector<pid_t>& tids) {
    if (tids.empty()) {
      (void)::sched_setaffinity(process, sizeof set, &set);
      takeToolSlice(process);
    }
    for (pid_t tid : tids) {
      (void)::sched_setaffinity(tid, sizeof set, &set);
      takeToolSlice(tid);
    }
  });
}

// Processor seconds used by `pid` and its processes, those already ended
// and waited for included.
double cpuSeconds(pid_t pid) {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  walkTree(pid, 0, [&total](pid_t process, const std::vector<pid_t>&) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(process) + "/stat").c_str(), "re");
    if (f == nullptr) return;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The name in parentheses may hold anything; the fields follow its last ')'.
    const char* rest = std::strrchr(buf, ')');
    unsigned long long utime = 0, stime = 0;
    long long cutime = 0, cstime = 0;
    if (rest == nullptr ||
        std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &utime, &stime,
                    &cutime, &cstime) != 4) {
      return;
    }
    total += static_cast<double>(utime + stime) + static_cast<double>(std::max(0LL, cutime + cstime));
  });
  return total / ticks;
}

// How often the work left is looked at again while more runs than
// processors run.
constexpr auto kRespread = std::chrono::seconds(1);

}  // namespace

CpuShare& CpuShare::Instance() {
  static CpuShare* share = new CpuShare();
  return *share;
}

std::vector<bool> CpuShare::Crowded(const std::vector<double>& costs, size_t cpus, Waiting waiting) {
  std::vector<bool> crowded(costs.size(), false);
  // On one processor everything shares it already.
  if (cpus <= 1 || costs.size() <= cpus) return crowded;
  std::vector<size_t> order(costs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (costs[a] != costs[b]) return costs[a] < costs[b];
    return a > b;
  });
  const size_t shared = costs.size() - cpus + 1;
  if (waiting.jobs > 0) {
    // Held back, the runs that end soonest would start the waiting jobs
    // late; that costs nothing only while every run keeping a processor
    // would still end last: after the held runs and the waiting work, done
    // on the other processors.
    double held = 0;
    for (size_t i = 0; i < shared; ++i) held += costs[order[i]];
    if (costs[order[shared]] < held + waiting.work / static_cast<double>(cpus - 1)) return crowded;
  }
  for (size_t i = 0; i < shared; ++i) crowded[order[i]] = true;
  return crowded;
}

double CpuShare::Left(const std::vector<double>& costs, const std::vector<double>& used, double learned,
                      std::vector<double>* left) {
  double pace = learned;
  for (size_t i = 0; i < costs.size(); ++i) {
    if (costs[i] >= Pace::kMinLearned) pace = std::max(pace, std::min(Pace::kMaxPace, used[i] / costs[i]));
  }
  left->clear();
  for (size_t i = 0; i < costs.size(); ++i) left->push_back(std::max(0.0, pace * costs[i] - used[i]));
  return pace;
}

void CpuShare::Add(pid_t pid, double cost) {
  MutexLock lock(&mu_);
  runs_.push_back(Run{pid, cost, false});
  spreadAndPace();
}

void CpuShare::spreadAndPace() {
  if (!spread()) return;
  if (!respreading_) {
    respreading_ = true;
    std::thread([this] { respreadForever(); }).detach();
  }
  sharing_.Signal();
}

void CpuShare::respreadForever() {
  MutexLock lock(&mu_);
  bool crowded = true;  // started by a spread that found more runs than processors
  for (;;) {
    if (crowded) {
      // A change in between spreads anyway; the wait only paces the looks.
      (void)sharing_.WaitFor(kRespread);
    } else {
      sharing_.Wait();
    }
    crowded = spread();
  }
}

void CpuShare::Pace::Learn(double expected, double used) {
  // No time at all for a run that long is a reading that failed.
  if (!(expected >= kMinLearned) || !(used > 0)) return;
  expected_ = expected_ * kKeep + expected;
  used_ = used_ * kKeep + used;
}

double CpuShare::Pace::Factor() const { return std::clamp(used_ / expected_, kMinPace, kMaxPace); }

void CpuShare::Remove(pid_t pid, bool teach) {
  MutexLock lock(&mu_);
  auto it = std::find_if(runs_.begin(), runs_.end(), [pid](const Run& r) { return r.pid == pid; });
  if (it == runs_.end()) return;
  if (teach) pace_.Learn(it->cost, cpuSeconds(pid));
  runs_.erase(it);
  (void)spread();
}

void CpuShare::SetWaitingSource(std::function<Waiting()> waiting) {
  MutexLock lock(&mu_);
  waiting_ = std::move(waiting);
  spreadAndPace();
}

void CpuShare::TakeToolSlice() { takeToolSlice(0); }

std::uint64_t CpuShare::SliceForTesting(pid_t tid) {
  SchedAttr attr;
  return readAttr(tid, &attr) ? attr.runtime : 0;
}

size_t CpuShare::SizeForTesting() {
  MutexLock lock(&mu_);
  return runs_.size();
}

double CpuShare::PaceForTesting() {
  MutexLock lock(&mu_);
  return pace_.Factor();
}

void CpuShare::SetPaceForTesting(Pace pace) {
  MutexLock lock(&mu_);
  pace_ = pace;
}

bool CpuShare::spread() {
  cpu_set_t all;
  if (!allowedCpus(&all)) return false;  // the runs keep the sets they have
  const size_t cpus = static_cast<size_t>(CPU_COUNT(&all));
  const bool crowdedOut = runs_.size() > cpus;
  if (!crowdedOut && std::none_of(runs_.begin(), runs_.end(), [](const Run& r) { return r.shared; })) {
    return false;  // nothing to share out and nothing to widen again
  }
  std::vector<double> costs, used;
  costs.reserve(runs_.size());
  used.reserve(runs_.size());
  for (const Run& r : runs_) {
    costs.push_back(r.cost);
    used.push_back(crowdedOut ? cpuSeconds(r.pid) : 0);
  }
  std::vector<double> left;
  const double pace = Left(costs, used, pace_.Factor(), &left);
  Waiting waiting = waiting_ ? waiting_() : Waiting{};
  waiting.work *= pace;
  const std::vector<bool> crowded = Crowded(left, cpus, waiting);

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
      applyTree(run.pid, one);
    } else if (run.shared) {
      applyTree(run.pid, all);
    }
    run.shared = crowded[i];
  }
  // Looked at again while crowded out, even with nobody sharing: the queue
  // may empty, or a run pull ahead, with no run starting or ending.
  return crowdedOut;
}

}  // namespace util
