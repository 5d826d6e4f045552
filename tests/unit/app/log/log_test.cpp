/*
 * Checks the exact text of log lines and where they end up. The format tests call FormatLine with
 * a fixed time and compare bytes, the logger tests install a writer that stores lines in a vector,
 * and the configuration tests point Configure at paths in a temporary folder and look at errors,
 * content and file mode. The installed writer and level outlive a single test, so both fixtures
 * put back a writer on descriptor 1 at INFO when a test ends.
 */
#include "app/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace logging {
namespace {

// Collects every write so a test can look at whole lines.
class CaptureWriter : public Writer {
 public:
  explicit CaptureWriter(std::vector<std::string>* lines) : lines_(lines) {}
  bool Write(std::string_view data) override {
    // Copies the bytes, since the view need not stay valid after the call.
    lines_->emplace_back(data);
    return true;
  }

 private:
  // Not owned: the vector must outlive the installed writer.
  std::vector<std::string>* lines_;
};

// A fixed local time: 2026-03-04 05:06:07.089999 (the fraction is truncated).
std::chrono::system_clock::time_point FixedTime() {
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026.
  tm.tm_year = 126, tm.tm_mon = 2, tm.tm_mday = 4, tm.tm_hour = 5, tm.tm_min = 6, tm.tm_sec = 7;
  // -1 lets mktime work out daylight saving, so the hour stays 5 in the local zone.
  tm.tm_isdst = -1;
  // 89999 microseconds are 89.999 ms: truncating prints .089, rounding would print .090.
  return std::chrono::system_clock::from_time_t(mktime(&tm)) + std::chrono::microseconds(89999);
}

TEST(LogFormatTest, LayoutFieldByField) {
  // File and line are padded on the right to 20 columns, the module on the left to 10. The three
  // bytes before the message are one UTF-8 character.
  EXPECT_EQ("\x1b[32m05:06:07.089 main.cpp:55          | NOTI 001\x1b[0m |       main \xE2\x96\xB6 Server Starting...",
            FormatLine(Level::NOTICE, FixedTime(), "/src/server/main.cpp", 55, 1, "main", "Server Starting..."));
}

TEST(LogFormatTest, LevelsColoursAndIds) {
  struct Case {
    Level level;
    uint64_t id;
    std::string prefix;
    std::string levelAndId;
  };
  // Ids are hexadecimal with at least three digits: 255 gives 0ff, 4096 gives 1000, and 0x12345
  // keeps all five.
  const Case cases[] = {
      {Level::CRITICAL, 2, "\x1b[35m", "CRIT 002"}, {Level::ERROR, 4096, "\x1b[31m", "ERRO 1000"},
      {Level::WARNING, 255, "\x1b[33m", "WARN 0ff"}, {Level::INFO, 1, "", "INFO 001"},
      {Level::DEBUG, 0x12345, "\x1b[36m", "DEBU 12345"},
  };
  for (const auto& c : cases) {
    std::string line = FormatLine(c.level, FixedTime(), "a.cpp", 1, c.id, "img", "m");
    EXPECT_EQ(0u, line.find(c.prefix + "05:06:07.089 ")) << line;
    // INFO has no colour sequence but still carries the reset after its id.
    EXPECT_NE(std::string::npos, line.find("| " + c.levelAndId + "\x1b[0m | ")) << line;
  }
}

TEST(LogFormatTest, PaddingNeverCuts) {
  std::string line = FormatLine(Level::INFO, FixedTime(), "dir/a_really_long_source_file_name.cpp", 1234, 7,
                                "TaskImage", "x");
  EXPECT_EQ("05:06:07.089 a_really_long_source_file_name.cpp:1234 | INFO 007\x1b[0m |  TaskImage \xE2\x96\xB6 x", line);
  line = FormatLine(Level::INFO, FixedTime(), "", 0, 7, "AVeryLongModuleName", "x");
  EXPECT_EQ("05:06:07.089 ???:0                | INFO 007\x1b[0m | AVeryLongModuleName \xE2\x96\xB6 x", line);
}

class LoggerTest : public ::testing::Test {
 protected:
  void Install(Level level) { InstallForTesting(std::make_unique<CaptureWriter>(&lines_), level); }
  // Runs before lines_ is destroyed, so the capturing writer is replaced while its pointer is
  // still good.
  void TearDown() override { InstallForTesting(std::make_unique<FdWriter>(1), Level::INFO); }
  // The hexadecimal id of a written line.
  static uint64_t IdOf(const std::string& line) {
    // Skips the 3 characters of the separator, the 4-letter level and a space: 8 in all. In " |
    // NOTI 001" that lands on the first 0, and the id runs up to the escape that starts the colour
    // reset.
    size_t at = line.find(" | ") + 8;
    return std::stoull(line.substr(at, line.find('\x1b', at) - at), nullptr, 16);
  }
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, DroppedCallsDoNotAdvanceTheSequence) {
  Install(Level::INFO);
  Logger log("TaskImage");
  log.Info("first {}", 1);
  log.Debug("dropped");
  log.Notice("second");
  ASSERT_EQ(2u, lines_.size());
  // Compares the ids with each other, not with fixed numbers, because earlier log calls may have
  // advanced the sequence.
  EXPECT_EQ(IdOf(lines_[0]) + 1, IdOf(lines_[1]));
  EXPECT_NE(std::string::npos, lines_[0].find("log_test.cpp:"));  // the caller's position, not the logger's
  EXPECT_NE(std::string::npos, lines_[0].find("first 1\n"));
}

TEST_F(LoggerTest, OneNewlinePerLine) {
  Install(Level::DEBUG);
  Logger log("main");
  log.Debug("ends with newline\n");
  log.Info("{}", "no newline");
  ASSERT_EQ(2u, lines_.size());
  EXPECT_TRUE(lines_[0].ends_with("ends with newline\n") && !lines_[0].ends_with("\n\n")) << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with("no newline\n"));
}

class ConfigureTest : public ::testing::Test {
 protected:
  void TearDown() override { InstallForTesting(std::make_unique<FdWriter>(1), Level::INFO); }
  testutil::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::filesystem::path dir_{tmp_.Path()};
};

TEST_F(ConfigureTest, DebugModeAppendsAndNeverTruncates) {
  std::string file = (dir_ / "log.txt").string();
  { std::ofstream(file) << "earlier run\n"; }
  ASSERT_TRUE(Configure(true, file).IsOk());
  Logger("main").Debug("debug line");  // DEBUG passes in debug mode
  const std::string got = testutil::ReadFile(file);
  // The DEBUG colour directly after the old text shows that new output starts where the earlier
  // run ended.
  EXPECT_EQ(0u, got.find("earlier run\n\x1b[36m"));
  EXPECT_NE(std::string::npos, got.find("debug line\n"));
}

// The lines name the user's files: only the service's account may read them.
TEST_F(ConfigureTest, LogFileIsPrivate) {
  // The mask drops the file type and keeps the permission and special bits. EXPECT is used because
  // a failing ASSERT returns no value, which this lambda must.
  auto modeOf = [](const std::string& file) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(file.c_str(), &st)) << file;
    return st.st_mode & 07777;
  };
  const std::string fresh = (dir_ / "new.txt").string();
  const std::string earlier = (dir_ / "earlier.txt").string();
  { std::ofstream(earlier) << "earlier run\n"; }
  // A creation mode has no effect on a file that exists, so this one reaches 0600 only if
  // Configure changes it.
  ASSERT_EQ(0, ::chmod(earlier.c_str(), 0664));
  mode_t old = ::umask(0);  // the widest umask: nothing of 0600 comes from it
  // Both results are kept and asserted after the umask is back; a failing ASSERT here would leave
  // it at 0 for later tests.
  util::Error freshErr = Configure(true, fresh);
  util::Error earlierErr = Configure(true, earlier);
  ::umask(old);
  ASSERT_TRUE(freshErr.IsOk()) << freshErr.Message();
  ASSERT_TRUE(earlierErr.IsOk()) << earlierErr.Message();
  EXPECT_EQ(0600u, modeOf(fresh));
  EXPECT_EQ(0600u, modeOf(earlier));
  EXPECT_EQ(0u, testutil::ReadFile(earlier).find("earlier run\n"));
}

TEST_F(ConfigureTest, LogFileOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  const std::string file = (dir_ / "planted.txt").string();
  { std::ofstream(file) << "planted"; }
  ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534));
  // Anyone may write to the file, so its permission bits give no ground for refusal and only the
  // owner does.
  ASSERT_EQ(0, ::chmod(file.c_str(), 0666));
  util::Error err = Configure(true, file);
  EXPECT_EQ("open " + file + ": owned by uid 65534, not by the service's uid 0", err.Message());
  EXPECT_EQ("planted", testutil::ReadFile(file));
}

// Another name for the file could be another account's file, or one it can
// read; a FIFO would hold the start-up until someone reads it.
TEST_F(ConfigureTest, OnlyASingleRegularFileIsWrittenTo) {
  const std::string mine = (dir_ / "mine.txt").string();
  const std::string linked = (dir_ / "linked.txt").string();
  { std::ofstream(mine) << "keep"; }
  ASSERT_EQ(0, ::link(mine.c_str(), linked.c_str()));
  EXPECT_EQ("open " + linked + ": has 2 links, not one (remove the other names, or the file)",
            Configure(true, linked).Message());
  // Both names share one inode, so anything written through the linked name would show up here.
  EXPECT_EQ("keep", testutil::ReadFile(mine));
  const std::string fifo = (dir_ / "fifo.txt").string();
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ("open " + fifo + ": not a regular file", Configure(true, fifo).Message());
}

TEST_F(ConfigureTest, SymbolicLinkOrUnopenableFileIsAnError) {
  std::string target = (dir_ / "victim").string();
  std::string link = (dir_ / "link.txt").string();
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, link);
  util::Error err = Configure(true, link);
  EXPECT_FALSE(err.IsOk());
  EXPECT_EQ(0u, err.Message().find("open " + link + ": ")) << err.Message();
  // file_size follows the path to the link's target, whose 4 bytes are still "keep".
  EXPECT_EQ(4u, std::filesystem::file_size(target));

  // The parent folder does not exist, and Configure reports that as an error.
  EXPECT_FALSE(Configure(true, (dir_ / "missing-dir/log.txt").string()).IsOk());
  // Outside debug mode no file is opened at all.
  EXPECT_TRUE(Configure(false, (dir_ / "missing-dir/log.txt").string()).IsOk());
}

}  // namespace
}  // namespace logging
