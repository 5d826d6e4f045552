#include "app/util/cpu_share.h"

#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.crowded, CpuShare::Crowded(c.costs, c.cpus)) << ::testing::PrintToString(c.costs) << " on " << c.cpus;
  }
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

// Runs through RunProcess with costs 1, 2, ..., one more than this process
// has processors; each is a shell whose child, a sleep, does the waiting.
TEST(CpuShareTest, ToolsAndTheirChildrenAreNarrowedAndWidenedAgain) {
  const std::set<int> all = cpusOf(0);
  if (all.size() < 2) GTEST_SKIP() << "one processor: nothing to share out";
  const std::set<int> last = {*all.rbegin()};
  const size_t runs = all.size() + 1;
  ASSERT_EQ(0u, CpuShare::Instance().SizeForTesting());

  testutil::TempDir tmp;
  struct Run {
    std::string pids;  // "<shell> <sleep>"
    pid_t shell = 0;
    pid_t sleeper = 0;
  };
  std::vector<Run> ran(runs);
  std::vector<std::thread> threads;
  // However the test ends, every run ends with it.
  struct Join {
    std::vector<std::thread>& threads;
    ~Join() {
      StopAllProcesses();
      for (std::thread& t : threads) t.join();
      ResumeProcessesForTesting();
    }
  } join{threads};
  for (size_t i = 0; i < runs; ++i) {
    ran[i].pids = tmp.Path() + "/pids" + std::to_string(i);
    threads.emplace_back([&, i] {
      ProcessOptions options;
      options.shareCost = static_cast<double>(i + 1);
      ProcessOutput out;
      const std::string script = "sleep 60 & echo $$ $! > " + ran[i].pids + ".t && mv " + ran[i].pids + ".t " +
                                 ran[i].pids + "; wait";
      (void)RunProcess("/bin/sh", {"sh", "-c", script}, tmp.Path(), options, &out);
    });
    // One at a time, so the arrival order is the cost order.
    ASSERT_TRUE(eventually([&] { return CpuShare::Instance().SizeForTesting() == i + 1; }));
  }
  for (Run& r : ran) {
    ASSERT_TRUE(eventually([&] { return std::ifstream(r.pids) >> r.shell >> r.sleeper ? true : false; }));
  }

  // The two cheapest share the last processor, children included; the rest keep them all.
  auto shared = [&](size_t i) { return cpusOf(ran[i].shell) == last && cpusOf(ran[i].sleeper) == last; };
  auto free = [&](size_t i) { return cpusOf(ran[i].shell) == all && cpusOf(ran[i].sleeper) == all; };
  EXPECT_TRUE(eventually([&] { return shared(0) && shared(1); }));
  for (size_t i = 2; i < runs; ++i) EXPECT_TRUE(free(i)) << i;

  // One run ends: no more runs than processors, and every one may go anywhere again.
  ::kill(ran[runs - 1].sleeper, SIGTERM);
  EXPECT_TRUE(eventually([&] { return CpuShare::Instance().SizeForTesting() == runs - 1; }));
  EXPECT_TRUE(eventually([&] { return free(0) && free(1); }));

  for (size_t i = 0; i + 1 < runs; ++i) ::kill(ran[i].sleeper, SIGTERM);
  EXPECT_TRUE(eventually([&] { return CpuShare::Instance().SizeForTesting() == 0; }));
}

}  // namespace
}  // namespace util
