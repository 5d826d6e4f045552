// Which processors the tools may run on.
//
// The service runs one tool chain more than there are processors, so that a
// processor never idles while a job is between tools (backing up, renaming,
// syncing). While all of them compute, though, the scheduler gives each an
// equal part, and the image with the most work left, whose chain is what a
// person waits for at the end, runs at N/(N+1) of a processor. So, while
// more tools run than there are processors, the ones with the least work
// left share one processor between them and every other tool keeps one to
// itself. The work left is each run's expected cost less the processor time
// it has used, looked at again every second, so a long run that has had its
// processor for a while gives it up to one that has more left, and the last
// chains tend to end together rather than one after the other. While jobs
// wait to start, though, the chains that end soonest are what let the next
// jobs start: then runs share only behind a chain that has more left than
// all of them and the waiting jobs together, so that it would end last
// anyway.
//
// The expected costs rank images well against each other, but they were
// measured on one machine at one speed; a slower machine, or a laptop on
// battery, takes longer for all of them, and a long run would count as done
// long before it is. So the share learns the machine's pace as it goes: how
// much processor time the runs that ended took against what was expected of
// them, or more while a running one has already taken more, and scales every
// expected cost by it before the time used is taken off.
//
// Unlike a niceness, which an unprivileged process can raise but never lower
// again, a processor set can be widened back at any time: the moment no more
// tools run than there are processors, every tool may run anywhere again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "app/util/mutex.h"

namespace util {

class CpuShare {
 public:
  /// The one share of this process's tools.
  static CpuShare& Instance();

  /// The jobs waiting to start: how many, and the processor seconds their
  /// chains are expected to take.
  struct Waiting {
    size_t jobs = 0;
    double work = 0;
  };

  /// Which of the runs with `costs` (each its expected processor time left,
  /// in arrival order) go onto one shared processor when `cpus` processors
  /// are theirs: none while there are no more runs than processors;
  /// otherwise the runs.size() - cpus + 1 with the least cost, later arrivals
  /// first among equal costs, so the other cpus - 1 keep one each. While
  /// jobs wait, only if each run that would keep a processor has at least
  /// as much left as the shared ones together plus the waiting work spread
  /// over cpus - 1 processors, and none otherwise.
  static std::vector<bool> Crowded(const std::vector<double>& costs, size_t cpus, Waiting waiting);

  /// The processor time runs take on this machine now for each second they
  /// are expected to take: a decaying ratio over the runs that did their
  /// work, long runs weighing more, starting from 1 and kept within
  /// [kMinPace, kMaxPace]. Runs expected to take less than kMinLearned are
  /// left out: start-up and the clock's ticks are most of what they measure.
  class Pace {
   public:
    static constexpr double kMinLearned = 0.2;
    static constexpr double kMinPace = 0.25;
    static constexpr double kMaxPace = 4;

    /// Counts a run expected to take `expected` processor seconds that took
    /// `used`.
    void Learn(double expected, double used);
    double Factor() const;

   private:
    // What the newer runs were expected to take and took, each sum decayed
    // by kKeep at every run counted; one second at a pace of 1 to start
    // with, so the first short run cannot swing it far.
    static constexpr double kKeep = 0.9;
    double expected_ = 1;
    double used_ = 1;
  };

  /// The work left of runs expected to take `costs` processor seconds that
  /// have used `used`, into *left, at this machine's pace, which it returns:
  /// `learned` (Pace::Factor), or more while a run has already used more
  /// than that many times its cost (up to kMaxPace; runs expected to take
  /// less than kMinLearned aside). Until the first long runs end, nothing
  /// else tells that the machine is slow, and a run that counted its work
  /// as done would give up its processor to runs just as far behind.
  static double Left(const std::vector<double>& costs, const std::vector<double>& used, double learned,
                     std::vector<double>* left);

  /// Takes the running child `pid` (its threads and its descendants) into
  /// the share with an expected cost of `cost` processor seconds and spreads
  /// the runs again.
  void Add(pid_t pid, double cost) LOCKS_EXCLUDED(mu_);
  /// Takes `pid` out of the share, before it is reaped (its pid must still
  /// name it), and spreads the runs left again. When `teach`, the processor
  /// time it took teaches the pace: only for a run that did its work (ended
  /// by itself and succeeded; one stopped or failed early would skew it) and
  /// whose cost was its own, not also that of the tools after it.
  void Remove(pid_t pid, bool teach) LOCKS_EXCLUDED(mu_);

  /// Gives the share a way to see the jobs waiting to start (none without
  /// one). While any wait, the shorter chains ending early is what starts
  /// the next jobs early, so runs are held to the shared processor only
  /// behind chains that will end last anyway (see Crowded); once nothing
  /// waits, the runs share by work left, so that the last chains end
  /// together. `waiting` is called under this share's lock, on threads that
  /// may hold any lock a tool is run under: it takes none.
  void SetWaitingSource(std::function<Waiting()> waiting) LOCKS_EXCLUDED(mu_);

  /// The time slice, in nanoseconds, every tool in the share asks for from
  /// its start, its children included. While more tools run than there are
  /// processors, tools taking turns every few milliseconds evict each other's
  /// working sets from the caches at every turn; long turns cut the processor
  /// time of three re-packers on two processors by about 3 %, and of two on
  /// one by about 4 %. Threads that sleep and wake, as the service's own do,
  /// keep the default short slice and still preempt a tool at once. Kernels
  /// without custom slices take the request and ignore it.
  static constexpr std::uint64_t kToolSlice = 100'000'000;

  /// Asks kToolSlice for the calling thread, keeping its policy and
  /// niceness; what it forks afterwards inherits the slice. Only system
  /// calls: a forked child may call it before exec.
  static void TakeToolSlice();

  /// The time slice of thread `tid` as the kernel reports it: 0 where it
  /// reports none (for tests).
  static std::uint64_t SliceForTesting(pid_t tid);

  /// How many runs the share holds now (for tests).
  size_t SizeForTesting() LOCKS_EXCLUDED(mu_);
  /// The pace learned so far, and a way to set it (for tests).
  double PaceForTesting() LOCKS_EXCLUDED(mu_);
  void SetPaceForTesting(Pace pace) LOCKS_EXCLUDED(mu_);

 private:
  struct Run {
    pid_t pid;
    double cost;
    bool shared;  // on the shared processor at the last spread
  };

  // Gives each run its set for the work it has left; returns true iff more
  // runs than processors run, so that they are looked at again.
  bool spread() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Spreads the runs and, while more run than there are processors, has
  // them looked at again every second.
  void spreadAndPace() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Spreads the runs again every second while more run than there are
  // processors.
  void respreadForever() LOCKS_EXCLUDED(mu_);

  Mutex mu_;
  CondVar sharing_{&mu_};  // signalled when a spread found more runs than processors
  std::vector<Run> runs_ GUARDED_BY(mu_);  // in arrival order
  bool respreading_ GUARDED_BY(mu_) = false;
  std::function<Waiting()> waiting_ GUARDED_BY(mu_);
  Pace pace_ GUARDED_BY(mu_);
};

}  // namespace util
