/*
 * Checks how a processor count is derived from quota texts, cgroup membership and the affinity
 * mask. Parsing is tested on bare strings, while the walk up the cgroup path runs on a fake tree
 * and membership file in temporary folders, independent of the host. The last test reads the real
 * system, so it can assert only bounds.
 */
#include "app/util/processors.h"

#include <sched.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace util {
namespace {

TEST(ProcessorsTest, QuotaTexts) {
  // A zero quota or period yields no limit, not zero processors.
  const struct {
    const char* text;
    std::optional<unsigned> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},  // no quota
      {"200000 100000\n", 2u},
      {"150000 100000", 2u},  // a part of a processor is one more to use
      {"50000 100000\n", 1u},
      {"100000 100000", 1u},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"12x 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, QuotaProcessors(c.text)) << c.text;
}

class ProcessorsTreeTest : public ::testing::Test {
 protected:
  // Creates a single level, so a parent must be set up before its child.
  void cgroup(const std::string& dir, const char* cpuMax) {
    const std::string path = root_.Path() + dir;
    ::mkdir(path.c_str(), 0755);
    if (cpuMax != nullptr) testutil::WriteFile(path + "/cpu.max", cpuMax);
  }
  // Rewrites the membership file on each call, so one tree serves several groups.
  unsigned processors(unsigned affinity, const std::string& self) {
    testutil::WriteFile(self_.Path() + "/cgroup", self);
    return ProcessorsFrom(affinity, root_.Path(), self_.Path() + "/cgroup");
  }
  testutil::TempDir root_, self_;
};

TEST_F(ProcessorsTreeTest, TheSmallestOfTheMaskAndEveryQuotaOnTheWayUp) {
  cgroup("/box", "300000 100000\n");
  cgroup("/box/app", "max 100000\n");
  EXPECT_EQ(3u, processors(8, "0::/box/app\n"));  // the parent's quota
  EXPECT_EQ(2u, processors(2, "0::/box/app\n"));  // the mask is smaller
  cgroup("/box/app/one", "50000 100000\n");
  // 50000 / 100000 rounds up to 1, below the 3 of /box.
  EXPECT_EQ(1u, processors(8, "0::/box/app/one\n"));
  EXPECT_EQ(8u, processors(8, "0::/elsewhere\n"));  // no cpu.max anywhere
}

TEST_F(ProcessorsTreeTest, HybridAndMissingCgroupsLeaveTheMask) {
  cgroup("/x", "100000 100000");
  EXPECT_EQ(4u, processors(4, "4:memory:/x\n1:cpu:/x\n"));  // v1 lines only: not read
  EXPECT_EQ(1u, processors(4, "4:memory:/y\n0::/x\n"));
  EXPECT_EQ(4u, processors(4, ""));
  // A path containing ".." is not followed, or the quota of 1 in /x would apply.
  EXPECT_EQ(4u, processors(4, "0::/x/../x\n"));
  EXPECT_EQ(1u, processors(0, ""));  // never below one
}

TEST(ProcessorsTest, NeverMoreThanTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof set, &set));
  EXPECT_GE(Processors(), 1u);
  EXPECT_LE(Processors(), static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace util
