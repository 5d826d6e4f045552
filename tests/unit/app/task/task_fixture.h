// Shared fixture for the task tests: a temporary directory with a tools
// directory of small scripts, a cache directory, and helpers to write files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cfg/cfg.h"
#include "app/task/image_model.h"
#include "testutil/temp_dir.h"

namespace task {

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testutil::TempDir>();
    root_ = tmp_->Path();
    std::filesystem::create_directories(root_ / "tools");
    std::filesystem::create_directories(root_ / "images");
    config_.BinDir = (root_ / "tools").string();
    config_.CacheDir = (root_ / "cache").string();
    dirs_ = std::make_shared<const Dirs>(Dirs{config_.CacheDir, config_.BinDir});
    WriteDefaultTools();
  }

  // Default tools: record the call; the quantiser halves the file through a
  // new inode (as the real tools replace the file), the re-packers keep it.
  void WriteDefaultTools() {
    WriteTool("pngquant-mod", "head -c $(( $(wc -c < \"$1\") / 2 )) \"$1\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"");
    WriteTool("advpng", "");
    WriteTool("advdef", "");
    WriteTool("cjpeg-mod", "head -c $(( $(wc -c < \"$8\") / 2 )) \"$8\"");
  }

  void TearDown() override { tmp_.reset(); }

  // A tool script that appends "<name> <args...>" to calls.log, then runs `body`.
  void WriteTool(const std::string& name, const std::string& body) {
    std::string path = (root_ / "tools" / name).string();
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> \"" << (root_ / "calls.log").string()
                        << "\"\n"
                        << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  }

  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::ifstream in(root_ / "calls.log");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  // PNG-looking bytes: signature, IHDR, an optional extra chunk type, filler
  // IDAT data of `pad` bytes and IEND. Enough for sniffing and the chunk walk.
  static std::string PngBytes(const std::string& extraChunk = "", size_t pad = 1000) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    auto chunk = [&](const std::string& type, size_t len) {
      s += std::string({char(len >> 24), char(len >> 16), char(len >> 8), char(len)});
      s += type;
      s += std::string(len, 'x');
      s += std::string(4, '\0');  // CRC: not checked by the walk
    };
    chunk("IHDR", 13);
    if (!extraChunk.empty()) chunk(extraChunk, 4);
    chunk("IDAT", pad);
    chunk("IEND", 0);
    return s;
  }

  static std::string JpegBytes(size_t pad = 1000) { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(pad, 'j'); }

  std::string WriteImage(const std::string& rel, const std::string& bytes) {
    std::filesystem::path p = root_ / "images" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  static std::string ReadFile(const std::string& path) { return testutil::ReadFile(path); }

  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::unique_ptr<testutil::TempDir> tmp_;
  std::filesystem::path root_;
  cfg::cfg config_;                   // the cache and tools directories under root_, as a manager takes them
  std::shared_ptr<const Dirs> dirs_;  // the same directories, as an image takes them
};

}  // namespace task
