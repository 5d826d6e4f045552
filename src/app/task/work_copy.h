// The private working copies the tools run on: CACHEDIR/jobs/<job>/image.png
// (or .jpg), one folder per job, 0700. The tools never see the user's file
// or folder: whatever they create, open, rename or follow lies in the job's
// folder, which nobody else may enter. CACHEDIR/jobs holds nothing but such
// copies, so it is the one cache folder the service empties (at start-up).
#pragma once

#include <string>

#include "app/util/error.h"

namespace task {

/// The folder of the job folders under `cacheDir`.
std::string JobsDir(const std::string& cacheDir);

/// One job's folder and copy; removes them when destroyed.
class WorkCopy {
 public:
  WorkCopy() = default;
  ~WorkCopy();
  WorkCopy(const WorkCopy&) = delete;
  WorkCopy& operator=(const WorkCopy&) = delete;

  /// Makes a new job folder under JobsDir(cacheDir) and copies the open
  /// file `fd` (named `source` in errors), from its start, to image.<ext>
  /// in it (0600).
  [[nodiscard]] util::Error Make(const std::string& cacheDir, int fd, const std::string& source,
                                 const std::string& ext);

  const std::string& File() const { return file_; }  // the copy; "" until made
  const std::string& Dir() const { return dir_; }    // its folder; "" until made

 private:
  std::string dir_;
  std::string file_;
};

/// Removes every job folder ("job-PID-N") under JobsDir(cacheDir) with all it
/// holds: the copies of jobs a previous run left behind. Anything else there
/// is left as it is, with a WARNING. Never follows a link (one is removed
/// itself). Returns the first failure; what can be removed is removed
/// regardless.
[[nodiscard]] util::Error EmptyJobsDir(const std::string& cacheDir);

}  // namespace task
