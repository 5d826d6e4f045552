// How many processors this process may use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

/// The processors the service may run on: the size of its affinity mask,
/// lowered to ceil(quota / period) when its cgroup (v2), or a cgroup above
/// it, sets a `cpu.max` quota, as containers do; never below 1. Everything
/// that sizes work by processors (the jobs, the thumbnail builders) asks
/// this, so that `taskset` and a container's limit are both obeyed. Read
/// once and kept.
unsigned Processors();

/// The same, read from a cgroup v2 tree mounted at `cgroupRoot` for the
/// process whose /proc/PID/cgroup text is in the file `selfCgroup`, with
/// `affinity` processors in its mask. For tests.
unsigned ProcessorsFrom(unsigned affinity, const std::string& cgroupRoot, const std::string& selfCgroup);

/// The whole processors a `cpu.max` text ("QUOTA PERIOD", or "max PERIOD")
/// allows, rounded up; nothing when it sets no quota or cannot be read.
std::optional<unsigned> QuotaProcessors(std::string_view cpuMax);

}  // namespace util
