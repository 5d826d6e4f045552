#include "app/util/cpu_share.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/util/subprocess.h"
#include "testutil/temp_dir.h"

namespace util {
namespace {

TEST(CpuShareTest, TheRunsExpectedToEndSoonestShareOneProcessor) {
  struct Case {
    std::vector<double> costs;
    size_t cpus;
    std::vector<bool> crowded;
    CpuShare::Waiting waiting{};
  };
  const Case cases[] = {
      {{}, 2, {}},
      {{5, 1}, 2, {false, false}},                  // no more runs than processors
      {{5, 1, 3}, 2, {false, true, true}},          // the largest keeps one
      {{1, 5, 3}, 2, {true, false, true}},          // by cost, not by arrival
      {{1, 1, 1}, 2, {false, true, true}},          // equal costs: the later arrivals share
      {{3, 2, 1, 0}, 2, {false, true, true, true}},  // one processor each for cpus - 1 runs only
      {{9, 1, 9, 1, 5}, 4, {false, true, false, true, false}},
      {{1, 2, 3}, 1, {false, false, false}},  // on one processor there is nothing to share out
      // While jobs wait, only behind runs with more left than the shared
      // ones together and the waiting work on the other processors.
      {{5, 1, 3}, 2, {false, true, true}, {1, 0}},
      {{4, 1, 3}, 2, {false, true, true}, {1, 0}},
      {{5, 2, 4}, 2, {false, false, false}, {1, 0}},
      {{1, 1, 1}, 2, {false, false, false}, {1, 0}},
      {{9, 1, 3}, 2, {false, true, true}, {2, 5}},
      {{9, 1, 3}, 2, {false, false, false}, {2, 5.5}},  // the queue would end last
      {{9, 1, 3}, 2, {false, true, true}, {0, 50}},     // work of no job: nothing waits
      {{9, 1, 8, 1, 5}, 4, {false, true, false, true, false}, {1, 0}},
      {{9, 1, 8, 1, 5}, 4, {false, true, false, true, false}, {3, 9}},  // spread over 3 processors
      {{9, 1, 8, 1, 5}, 4, {false, false, false, false, false}, {3, 9.3}},
      {{9, 3, 4, 3, 5}, 4, {false, false, false, false, false}, {1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.crowded, CpuShare::Crowded(c.costs, c.cpus, c.waiting))
        << ::testing::PrintToString(c.costs) << " on " << c.cpus << ", " << c.waiting.jobs << " jobs waiting with "
        << c.waiting.work << " s";
  }
}

TEST(CpuShareTest, ThePaceFollowsWhatFinishedRunsTook) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> runs;  // expected, used
    double low, high;
  };
  auto many = [](double expected, double used, int n) {
    return std::vector<std::pair<double, double>>(n, {expected, used});
  };
  auto then = [](std::vector<std::pair<double, double>> a, const std::vector<std::pair<double, double>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::pair<double, double>> shortAndLong;
  for (int i = 0; i < 20; ++i) shortAndLong.insert(shortAndLong.end(), {{0.3, 0.3}, {3, 6}});
  const Case cases[] = {
      {"nothing known", {}, 1, 1},
      {"short runs tell nothing", many(0.19, 5, 50), 1, 1},
      {"one run moves it part of the way", {{2, 4}}, 1.6, 1.75},
      {"a slower machine", many(1, 2.3, 40), 2.29, 2.31},
      {"a faster machine", many(3, 1.5, 40), 0.49, 0.51},
      {"long runs weigh more", shortAndLong, 1.85, 1.97},  // not the runs' mean ratio, 1.5
      {"it follows a change", then(many(1, 3, 40), many(1, 1, 40)), 1, 1.05},
      {"never beyond 4", many(1, 100, 40), 4, 4},
      {"never below a quarter", many(1, 0.01, 40), 0.25, 0.25},
      {"a measure lost counts nothing", then(many(1, -1, 20), many(1, 0, 20)), 1, 1},
  };
  for (const Case& c : cases) {
    CpuShare::Pace pace;
    for (auto [expected, used] : c.runs) pace.Learn(expected, used);
    EXPECT_GE(pace.Factor(), c.low) << c.what;
    EXPECT_LE(pace.Factor(), c.high) << c.what;
  }
}

TEST(CpuShareTest, TheWorkLeftIsTheCostAtTheMachinesPaceLessTheTimeUsed) {
  struct Case {
    const char* what;
    std::vector<double> costs, used;
    double learned;
    std::vector<double> left;
    double pace;
  };
  const Case cases[] = {
      {"nothing run", {}, {}, 1, {}, 1},
      {"at the pace of 1", {5, 1, 3}, {1, 0.5, 0}, 1, {4, 0.5, 3}, 1},
      {"on a machine twice as slow", {5, 1, 3}, {1, 0.5, 0}, 2, {9, 1.5, 6}, 2},
      {"a run past its cost slows the pace", {1, 2}, {1.5, 0}, 1, {0, 3}, 1.5},
      {"a run far behind tells more than what ended", {1, 2}, {3, 1}, 2, {0, 5}, 3},
      {"up to four times", {1, 2}, {10, 1}, 1, {0, 7}, 4},
      {"short runs tell nothing", {0.1, 2}, {1, 1}, 0.5, {0, 0}, 0.5},
  };
  for (const Case& c : cases) {
    std::vector<double> left;
    EXPECT_DOUBLE_EQ(c.pace, CpuShare::Left(c.costs, c.used, c.learned, &left)) << c.what;
    ASSERT_EQ(c.left.size(), left.size()) << c.what;
    for (size_t i = 0; i < left.size(); ++i) EXPECT_NEAR(c.left[i], left[i], 1e-9) << c.what << " " << i;
  }
}

double childrenCpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What a run that did its work took teaches the share's pace; a run that
// failed or was cut short, or whose cost was also that of tools after it,
// teaches nothing.
TEST(CpuShareTest, RunsThatDoTheirWorkTeachThePace) {
  CpuShare& share = CpuShare::Instance();
  share.SetPaceForTesting({});
  ProcessOptions options;
  options.shareCost = 0.2;
  options.shareCostIsOwn = true;
  ProcessOutput out;
  const std::string work = "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done";
  EXPECT_TRUE(RunProcess("/bin/sh", {"sh", "-c", work + "; exit 3"}, "/", options, &out));
  options.limit = std::chrono::milliseconds(200);
  EXPECT_TRUE(RunProcess("/bin/sh", {"sh", "-c", "while :; do :; done"}, "/", options, &out));
  EXPECT_EQ(1.0, share.PaceForTesting());

  options.limit = std::chrono::minutes(1);
  options.shareCostIsOwn = false;  // the cost of tools to run after it too
  const std::string little = "i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done";
  ASSERT_FALSE(RunProcess("/bin/sh", {"sh", "-c", little}, "/", options, &out));
  EXPECT_EQ(1.0, share.PaceForTesting());
  options.shareCostIsOwn = true;
  const double before = childrenCpuSeconds();
  ASSERT_FALSE(RunProcess("/bin/sh", {"sh", "-c", work}, "/", options, &out));
  const double used = childrenCpuSeconds() - before;
  ASSERT_GT(used, 0.05);
  // A second at a pace of 1, decayed once, and this run.
  EXPECT_NEAR((0.9 + used) / (0.9 + 0.2), share.PaceForTesting(), 0.05) << used << " s used";
  share.SetPaceForTesting({});
}

std::set<int> cpusOf(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::set<int> cpus;
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.insert(cpu);
  }
  return cpus;
}

// Polls `ok` for up to ten seconds: the share moves as runs start and end in
// other threads.
template <class F>
bool eventually(F ok) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs through RunProcess, each a shell that writes "<its pid> <worker pid>"
// to a file; torn down with the test however it ends.
class Runs {
 public:
  struct Run {
    pid_t shell = 0;
    pid_t worker = 0;  // the process that does the waiting or the work
  };

  ~Runs() {
    StopAllProcesses();
    for (std::thread& t : threads_) t.join();
    ResumeProcessesForTesting();
  }

  // A shell whose child, a sleep, waits.
  void Sleeper(double cost) { start(cost, "sleep 60 & echo $$ $! > {}.t && mv {}.t {}; wait"); }
  // A shell that computes without end itself.
  void Busy(double cost) { start(cost, "echo $$ $$ > {}.t && mv {}.t {}; while :; do :; done"); }

  // Waits for the pids of every run started.
  bool Ready() {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (!eventually([&] { return std::ifstream(files_[i]) >> runs_[i].shell >> runs_[i].worker ? true : false; })) {
        return false;
      }
    }
    return true;
  }
  const Run& operator[](size_t i) const { return runs_[i]; }

 private:
  void start(double cost, std::string script) {
    const size_t i = files_.size();
    files_.push_back(tmp_.Path() + "/pids" + std::to_string(i));
    runs_.emplace_back();
    for (size_t at; (at = script.find("{}")) != std::string::npos;) script.replace(at, 2, files_[i]);
    threads_.emplace_back([this, cost, script] {
      ProcessOptions options;
      options.shareCost = cost;
      ProcessOutput out;
      (void)RunProcess("/bin/sh", {"sh", "-c", script}, tmp_.Path(), options, &out);
    });
    // One at a time, so the arrival order is the order of the calls. A run
    // outside the share (cost < 0) is not counted.
    if (cost >= 0) {
      ++shared_;
      EXPECT_TRUE(eventually([&] { return CpuShare::Instance().SizeForTesting() == shared_; }));
    }
  }

  testutil::TempDir tmp_;
  std::vector<std::string> files_;
  std::vector<Run> runs_;
  std::vector<std::thread> threads_;
  size_t shared_ = 0;  // runs started in the share
};

// Runs with costs 1, 2, ..., one more than this process has processors.
TEST(CpuShareTest, ToolsAndTheirChildrenAreNarrowedAndWidenedAgain) {
  const std::set<int> all = cpusOf(0);
  if (all.size() < 2) GTEST_SKIP() << "one processor: nothing to share out";
  const std::set<int> last = {*all.rbegin()};
  const size_t count = all.size() + 1;
  ASSERT_EQ(0u, CpuShare::Instance().SizeForTesting());
  Runs runs;
  for (size_t i = 0; i < count; ++i) runs.Sleeper(static_cast<double>(i + 1));
  ASSERT_TRUE(runs.Ready());

  // The two cheapest share the last processor, children included; the rest keep them all.
  auto on = [&](size_t i, const std::set<int>& cpus) {
    return cpusOf(runs[i].shell) == cpus && cpusOf(runs[i].worker) == cpus;
  };
  EXPECT_TRUE(eventually([&] { return on(0, last) && on(1, last); }));
  for (size_t i = 2; i < count; ++i) EXPECT_TRUE(on(i, all)) << i;

  // Where the kernel reports time slices, every tool takes long turns from its start, children included,
  // whether it shares a processor or not, and keeps them.
  const std::uint64_t usual = CpuShare::SliceForTesting(0);
  auto slice = [&](size_t i, std::uint64_t ns) {
    return usual == 0 || (CpuShare::SliceForTesting(runs[i].shell) == ns &&
                          CpuShare::SliceForTesting(runs[i].worker) == ns);
  };
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(slice(i, CpuShare::kToolSlice)) << i;

  // One run ends: no more runs than processors, and every one may go anywhere again.
  ::kill(runs[count - 1].worker, SIGTERM);
  EXPECT_TRUE(eventually([&] { return CpuShare::Instance().SizeForTesting() == count - 1; }));
  EXPECT_TRUE(eventually([&] { return on(0, all) && on(1, all); }));
  EXPECT_TRUE(slice(0, CpuShare::kToolSlice) && slice(1, CpuShare::kToolSlice));

  for (size_t i = 0; i + 1 < count; ++i) ::kill(runs[i].worker, SIGTERM);
  EXPECT_TRUE(eventually([&] { return CpuShare::Instance().SizeForTesting() == 0; }));
}

// A process run outside the share keeps the default slice, and so do the
// service's own threads.
TEST(CpuShareTest, OnlyToolsInTheShareTakeLongTurns) {
  const std::uint64_t usual = CpuShare::SliceForTesting(0);
  if (usual == 0) GTEST_SKIP() << "the kernel reports no time slices";
  ASSERT_NE(CpuShare::kToolSlice, usual);
  Runs runs;
  runs.Sleeper(-1);
  runs.Sleeper(1);
  ASSERT_TRUE(runs.Ready());
  EXPECT_EQ(usual, CpuShare::SliceForTesting(runs[0].shell));
  EXPECT_EQ(usual, CpuShare::SliceForTesting(runs[0].worker));
  EXPECT_EQ(CpuShare::kToolSlice, CpuShare::SliceForTesting(runs[1].worker));
  EXPECT_EQ(usual, CpuShare::SliceForTesting(0));
  ::kill(runs[0].worker, SIGTERM);
  ::kill(runs[1].worker, SIGTERM);
  EXPECT_TRUE(eventually([&] { return CpuShare::Instance().SizeForTesting() == 0; }));
}

// A run that has used its processor time gives its processor up to one with
// more work left, with no run starting or ending in between.
TEST(CpuShareTest, ARunThatHasDoneItsWorkGivesItsProcessorUp) {
  CpuShare::Instance().SetPaceForTesting({});  // the costs below are at the pace of 1
  const std::set<int> all = cpusOf(0);
  if (all.size() < 2) GTEST_SKIP() << "one processor: nothing to share out";
  const std::set<int> last = {*all.rbegin()};
  Runs runs;
  runs.Sleeper(0.1);  // 0: shares throughout
  runs.Sleeper(0.9);  // 1: shares until the busy run has used 0.1 s
  runs.Busy(1.0);     // 2: free at first
  for (size_t i = 3; i < all.size() + 1; ++i) runs.Sleeper(1000);  // keep one processor each
  ASSERT_TRUE(runs.Ready());
  EXPECT_TRUE(eventually([&] { return cpusOf(runs[2].shell) == last && cpusOf(runs[1].worker) == all; }))
      << "busy run on " << ::testing::PrintToString(cpusOf(runs[2].shell));
  EXPECT_EQ(last, cpusOf(runs[0].worker));
  ::kill(runs[2].worker, SIGKILL);
  for (size_t i = 0; i < all.size() + 1; ++i) {
    if (i != 2) ::kill(runs[i].worker, SIGTERM);
  }
  EXPECT_TRUE(eventually([&] { return CpuShare::Instance().SizeForTesting() == 0; }));
}

// Processor seconds used by `pid` itself.
double cpuOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The work left is the expected cost at the machine's pace less the time
// used: on a machine four times slower than the costs say, a run that has
// used a second of its two still has the most left.
TEST(CpuShareTest, TheWorkLeftIsCountedAtTheMachinesPace) {
  const std::set<int> all = cpusOf(0);
  if (all.size() < 2) GTEST_SKIP() << "one processor: nothing to share out";
  const std::set<int> last = {*all.rbegin()};
  CpuShare::Pace slow;
  for (int i = 0; i < 40; ++i) slow.Learn(1, 100);
  ASSERT_EQ(CpuShare::Pace::kMaxPace, slow.Factor());
  CpuShare::Instance().SetPaceForTesting(slow);
  Runs runs;
  runs.Busy(2.0);
  for (size_t i = 2; i < all.size(); ++i) runs.Sleeper(1000);  // keep one processor each
  ASSERT_TRUE(runs.Ready());
  EXPECT_TRUE(eventually([&] { return cpuOf(runs[0].worker) >= 1.0; }));
  runs.Sleeper(1.5);  // 4 * 1.5 = 6 left, against 4 * 2 - 1 = 7
  runs.Sleeper(0.1);
  ASSERT_TRUE(runs.Ready());
  const size_t second = all.size() - 1, third = all.size();
  EXPECT_TRUE(eventually([&] { return cpusOf(runs[second].worker) == last && cpusOf(runs[third].worker) == last; }));
  EXPECT_EQ(all, cpusOf(runs[0].worker));

  // At the pace of 1 the busy run, with 1 s left of 2, has less left than 1.5.
  CpuShare::Instance().SetPaceForTesting({});
  EXPECT_TRUE(eventually([&] { return cpusOf(runs[0].worker) == last && cpusOf(runs[second].worker) == all; }));
  for (size_t i = 0; i <= third; ++i) ::kill(runs[i].worker, i == 0 ? SIGKILL : SIGTERM);
  EXPECT_TRUE(eventually([&] { return CpuShare::Instance().SizeForTesting() == 0; }));
}

// While jobs wait to start, runs of like costs are not held to one
// processor: the short chains ending early is what starts the next jobs.
// Once none wait, the runs share by work left.
TEST(CpuShareTest, RunsOfLikeCostsAreNotHeldWhileJobsWait) {
  const std::set<int> all = cpusOf(0);
  if (all.size() < 2) GTEST_SKIP() << "one processor: nothing to share out";
  const std::set<int> last = {*all.rbegin()};
  std::atomic<size_t> waiting{3};
  CpuShare::Instance().SetWaitingSource([&waiting] { return CpuShare::Waiting{waiting.load(), 0}; });
  {
    Runs runs;
    for (size_t i = 0; i < all.size() + 1; ++i) runs.Sleeper(static_cast<double>(10 + i));
    ASSERT_TRUE(runs.Ready());
    // Long enough for a respread to have narrowed them, had it been going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (size_t i = 0; i < all.size() + 1; ++i) EXPECT_EQ(all, cpusOf(runs[i].worker)) << i;

    // The queue empties: the two cheapest share the last processor, at the next look at the latest.
    waiting = 0;
    EXPECT_TRUE(eventually([&] { return cpusOf(runs[0].worker) == last && cpusOf(runs[1].worker) == last; }));
    // And jobs wait again: every run is free again.
    waiting = 1;
    EXPECT_TRUE(eventually([&] { return cpusOf(runs[0].worker) == all && cpusOf(runs[1].worker) == all; }));
    for (size_t i = 0; i < all.size() + 1; ++i) ::kill(runs[i].worker, SIGTERM);
    EXPECT_TRUE(eventually([&] { return CpuShare::Instance().SizeForTesting() == 0; }));
  }
  CpuShare::Instance().SetWaitingSource(nullptr);
}

}  // namespace
}  // namespace util
