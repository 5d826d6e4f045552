// Temporary directories and whole-file helpers for tests.
#pragma once

#include <string>

namespace testutil {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on
/// destruction. Path() is absolute and free of symbolic links.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

/// The whole content of `path`; fails the current test when it cannot be read.
std::string ReadFile(const std::string& path);
/// Creates or truncates `path` with `data`; fails the current test on error.
void WriteFile(const std::string& path, const std::string& data);
/// The text of a file under /proc, "" when it cannot be read. A process that
/// ends between the open and the read fails the read (ESRCH), which a
/// stream buffer would throw as an exception.
std::string ReadProcFile(const std::string& path);

}  // namespace testutil
