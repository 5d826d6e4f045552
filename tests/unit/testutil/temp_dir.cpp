/*
 * Gives tests a scratch directory that lives as long as its object, and moves whole files to and
 * from strings. A failed mkdtemp leaves the path empty, which the destructor checks before
 * deleting. ReadFile and WriteFile report trouble as test failures, whereas ReadProcFile just
 * returns an empty string.
 */
#include "testutil/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/unit-XXXXXX";
  // mkdtemp replaces the X's in place, so `tmpl` then holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl;
    return;
  }
  // macOS's /tmp is a link; tools report the resolved working directory.
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  // With an error code, remove_all does not throw filesystem errors out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A failed read also discards text already collected.
  return n < 0 ? "" : text;
}

}  // namespace testutil
