/*
 * Works out a processor count from the affinity mask and cgroup v2 quotas. Processors hands the
 * mask's size and the system's paths to ProcessorsFrom, which climbs from the process's own cgroup
 * to the root and passes each cpu.max text to QuotaProcessors. A file that cannot be opened reads
 * as empty text, which counts as no quota, so it leaves the count as it was.
 */
#include "app/util/processors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace util {

namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<uint64_t> number(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits: "max", an empty text or trailing characters give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The cgroup v2 path in a /proc/PID/cgroup text: its "0::PATH" line.
std::optional<std::string> unifiedPath(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

unsigned affinitySize() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

std::optional<unsigned> QuotaProcessors(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  const size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = number(cpuMax.substr(0, space));  // "max" sets none
  const auto period = number(cpuMax.substr(space + 1));
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  // Rounds up in integers: "150000 100000" gives 249999 / 100000 = 2.
  const uint64_t whole = (*quota + *period - 1) / *period;
  // The cap keeps the narrowing to unsigned from dropping high bits.
  return static_cast<unsigned>(std::min<uint64_t>(whole, 1u << 20));
}

unsigned ProcessorsFrom(unsigned affinity, const std::string& cgroupRoot, const std::string& selfCgroup) {
  unsigned n = std::max(1u, affinity);
  const auto path = unifiedPath(readSmallFile(selfCgroup));
  // The path is appended to cgroupRoot, so one with "/.." could lead out of that tree; the
  // affinity count then stands alone.
  if (!path || !path->starts_with("/") || path->find("/..") != std::string::npos) return n;
  // A quota anywhere above the process's own cgroup bounds it as well: a
  // container's limit is often set on a parent of the cgroup it runs in.
  std::string dir = *path;
  // For "/a/b" this reads the cpu.max of /a/b, /a and the root, keeping the smallest result.
  for (;;) {
    if (const auto q = QuotaProcessors(readSmallFile(cgroupRoot + (dir == "/" ? "" : dir) + "/cpu.max"))) {
      n = std::min(n, std::max(1u, *q));
    }
    if (dir == "/" || dir.empty()) break;
    const size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return n;
}

unsigned Processors() {
  static const unsigned n = ProcessorsFrom(affinitySize(), "/sys/fs/cgroup", "/proc/self/cgroup");
  return n;
}

}  // namespace util
