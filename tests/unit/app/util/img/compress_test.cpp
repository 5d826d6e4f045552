/*
 * Runs the image compression calls and the execute() beneath them against small shell scripts, and
 * finally against the real tools. The fixture writes scripts into a temporary tools directory,
 * keeps images in a second one and captures the log, so a test can compare the returned error, the
 * output bytes, the files and the logged message of one run. Scripts report back through files
 * next to them, such as recorded arguments or the process id of a child. The tool timeout, the log
 * writer and the stop switch for processes live outside the fixture, so tests that change the
 * timeout or the switch rely on it being set back.
 */
#include "app/util/img/compress.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/log/log.h"
#include "app/util/img/png_meta.h"
#include "app/util/subprocess.h"
#include "testutil/images.h"
#include "testutil/temp_dir.h"
#include "testutil/tools_dir.h"

namespace img {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// Collects log lines so tests can compare the messages.
class CaptureWriter : public logging::Writer {
 public:
  // Shared between the writer, which the logger owns, and the fixture, which reads the lines while
  // the logger still holds the writer. The mutex is needed because tools may run on several
  // threads.
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  explicit CaptureWriter(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
  bool Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(lines_->mu);
    lines_->lines.emplace_back(data);
    return true;
  }

 private:
  std::shared_ptr<Lines> lines_;
};

// The message part of a captured line, after the layout's "▶ " marker, without the newline.
std::string messageOf(const std::string& line) {
  const std::string marker = "\xE2\x96\xB6 ";
  size_t at = line.find(marker);
  // A line without the marker comes back whole, so an unexpected layout shows up as a mismatch in
  // the comparison instead of an empty message.
  std::string msg = at == std::string::npos ? line : line.substr(at + marker.size());
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg;
}

// A tools directory of small shell scripts, the one the calls run from.
class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binDir_ = dir_.Path();
    lines_ = std::make_shared<CaptureWriter::Lines>();
    // Captures from DEBUG up, so tests that expect no messages also notice low-level ones.
    logging::InstallForTesting(std::make_unique<CaptureWriter>(lines_), logging::Level::DEBUG);
  }
  void TearDown() override {
    // The timeout outlasts a test; without this a 300 ms limit set by one would end the tools of
    // the next.
    SetToolTimeoutForTesting(std::chrono::minutes(10));
  }

  std::string Bin() const { return dir_.Path(); }
  // Builds on dir_ and not on binDir_, so it stays an absolute path when a test points binDir_
  // elsewhere.
  std::string Program(const std::string& name) const { return dir_.Path() + "/" + name; }

  // Installs an executable /bin/sh script named `name` with `body`.
  void Tool(const std::string& name, const std::string& body) {
    WriteFile(Program(name), "#!/bin/sh\n" + body + "\n");
    // The file is written without relying on its creation mode; execve needs the execute bit set
    // here.
    ASSERT_EQ(0, ::chmod(Program(name).c_str(), 0755));
  }

  // A tool that records its argument vector and working directory in <name>.rec.
  void RecordingTool(const std::string& name, const std::string& extra = "") {
    // printf repeats its format for each argument, giving one line for $0, one per argument and a
    // last one for the directory. The redirection truncates, so a record describes the latest run
    // only. `extra` runs after recording and sets the tool's output and exit status.
    Tool(name, "{ printf '%s\\n' \"$0\" \"$@\"; pwd -P; } > '" + Program(name) + ".rec'\n" + extra);
  }
  std::vector<std::string> Recorded(const std::string& name) {
    std::istringstream in(ReadFile(Program(name) + ".rec"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(lines_->mu);
    std::vector<std::string> out;
    for (const auto& l : lines_->lines) out.push_back(messageOf(l));
    return out;
  }

  testutil::TempDir dir_;
  testutil::TempDir work_;  // images the tools work on
  // Starts as dir_'s path; tests may replace it with a relative path or the real tools directory.
  std::string binDir_;      // the tools directory passed to the calls
  std::shared_ptr<CaptureWriter::Lines> lines_;
};

TEST_F(CompressTest, CommandLinesArgumentVectorsAndWorkingDirectory) {
  const std::string plain = work_.Path() + "/a.png";
  const std::string blank = work_.Path() + "/with blank/b c.png";
  struct Case {
    std::string tool;
    util::Error (*op)(const std::string& binDir, const std::string& path);
    std::string path;
    std::vector<std::string> args;
  };
  // The path with blanks must arrive as one argument, which would fail if the command line were
  // put together for a shell to split.
  const Case cases[] = {
      {"pngquant-mod", Pngquant, plain, {plain, "--output=" + plain, "--quality=10-98", "-f"}},
      {"pngquant-mod", Pngquant, blank, {blank, "--output=" + blank, "--quality=10-98", "-f"}},
      {"advpng", Advpng, blank, {"-z", "-3", blank}},
      {"advdef", Advdef, plain, {"-z", "-3", plain}},
      {"cjpeg-mod", Cjpeg, blank,
       {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", blank}},
  };
  // Cjpeg writes its result to the path, so the directory has to exist. The other calls only hand
  // the path to the script, which never opens it.
  fs::create_directories(work_.Path() + "/with blank");
  for (const Case& c : cases) {
    // Cjpeg treats empty output as an error, so the script has to print something; the other calls
    // succeed with the same output and leave the file alone.
    RecordingTool(c.tool, "printf x");
    EXPECT_TRUE(c.op(binDir_, c.path).IsOk()) << c.tool << " " << c.path;
    std::vector<std::string> want = {Program(c.tool)};
    want.insert(want.end(), c.args.begin(), c.args.end());
    want.push_back(Bin());  // the working directory
    EXPECT_EQ(want, Recorded(c.tool)) << c.tool << " " << c.path;
  }
  EXPECT_EQ("x", ReadFile(blank));  // cjpeg's output went over the file
  EXPECT_TRUE(Messages().empty());
}

TEST_F(CompressTest, StandardOutputIsReturnedAndInputIsTheNullDevice) {
  // cat sees end of file at once on the null device and adds nothing. The NUL in the output shows
  // that bytes are kept by count and not as a C string.
  Tool("t", "cat; printf 'a\\0b'");
  // Old contents, which the run must replace and not append to.
  std::vector<uint8_t> out = {9, 9};
  ASSERT_TRUE(execute(binDir_, "t", {}, &out).IsOk());
  EXPECT_EQ((std::vector<uint8_t>{'a', 0, 'b'}), out);
}

TEST_F(CompressTest, WarningOnStandardErrorWithExitZeroFails) {
  Tool("t", "printf Hi; printf 'warning: odd\\r\\n\\tsecond line\\n' >&2; exit 0");
  std::vector<uint8_t> out;
  util::Error err = execute(binDir_, "t", {}, &out);
  // The error is the standard error text byte for byte, with its carriage return, tab and final
  // newline.
  EXPECT_TRUE(err.Is("warning: odd\r\n\tsecond line\n")) << err.Message();
  EXPECT_TRUE(out.empty());
  // The log line carries what the tool wrote to standard output as decimal byte values: "Hi" is 72
  // and 105.
  EXPECT_EQ(std::vector<std::string>{"[TOOL] Err " + Program("t") + " : [72 105]"}, Messages());
}

TEST_F(CompressTest, RunFailuresLogTheProgramAndStandardError) {
  struct Case {
    std::string body;
    std::string error;
    std::string stderrText;
  };
  // A non-zero exit gives its status as the error even when the tool wrote to standard error,
  // whose text goes to the log. The script that kills itself has no exit status, so the signal is
  // named instead.
  const Case cases[] = {
      {"printf out; exit 3", "exit status 3", ""},
      {"printf 'bad things\\n' >&2; exit 1", "exit status 1", "bad things\n"},
      {"kill -9 $$", "signal: Killed", ""},
  };
  for (const Case& c : cases) {
    lines_->lines.clear();
    Tool("t", c.body);
    std::vector<uint8_t> out;
    util::Error err = execute(binDir_, "t", {}, &out);
    EXPECT_TRUE(err.Is(c.error)) << c.body << ": " << err.Message();
    EXPECT_TRUE(out.empty()) << c.body;
    // The stderr text ends the line: "[CMD] <path> : " and nothing after it when empty.
    std::string want = "[CMD] " + Program("t") + " : " + c.stderrText;
    // messageOf() drops one newline, so the expected text drops its own as well: "bad things\n" is
    // compared as "bad things".
    if (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(std::vector<std::string>{want}, Messages()) << c.body;
  }
}

TEST_F(CompressTest, MissingToolOrToolsDirectoryFailsToStart) {
  const std::string file = work_.Path() + "/x.jpg";
  WriteFile(file, "original");
  util::Error err = Cjpeg(binDir_, file);
  EXPECT_TRUE(err.Is("exec " + Program("cjpeg-mod") + ": No such file or directory")) << err.Message();
  EXPECT_EQ(std::vector<std::string>{"[CMD] " + Program("cjpeg-mod") + " : "}, Messages());
  EXPECT_EQ("original", ReadFile(file));

  Tool("advpng", "exit 0");
  // Tool() made it executable; taking the execute bits away makes the start itself fail, even for
  // root.
  ASSERT_EQ(0, ::chmod(Program("advpng").c_str(), 0644));
  err = Advpng(binDir_, file);
  EXPECT_TRUE(err.Is("exec " + Program("advpng") + ": Permission denied")) << err.Message();

  // The directory change comes before the exec, so the error names the directory and not the tool.
  err = Advdef(Bin() + "/missing", file);
  EXPECT_TRUE(err.Is("chdir " + Bin() + "/missing: No such file or directory")) << err.Message();
}

TEST_F(CompressTest, MegabytesOnBothPipesAtOnceKeepOnlyTheirLastBytes) {
  // Interleaved writes: a runner that drains one pipe at a time deadlocks
  // here; one that keeps it all holds megabytes a tool chose to print.
  const std::string body =
      "i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero | tr '\\0' o; "
      "head -c 100000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done; printf OUT; printf ERR >&2";
  // A deadlock then fails within a minute instead of holding the test for the usual ten.
  SetToolTimeoutForTesting(std::chrono::seconds(60));
  Tool("both", body + "; exit 0");
  util::Error err = execute(binDir_, "both", {}, nullptr);
  ASSERT_TRUE(err);
  // Each stream carries 40 times 100000 bytes and then three more. Only the last kMaxToolOutput
  // bytes remain, so ERR takes the final three places and the filler the rest.
  EXPECT_EQ(std::string(kMaxToolOutput - 3, 'e') + "ERR", err.Message());
  // The same tail of standard output as the log prints it: 'o' is 111 and OUT is 79 85 84. The
  // first 111 follows the bracket, so the loop starts at 1 to reach kMaxToolOutput - 3 of them.
  std::string bytes = "[111";
  for (size_t i = 1; i < kMaxToolOutput - 3; ++i) bytes += " 111";
  EXPECT_EQ(std::vector<std::string>{"[TOOL] Err " + Program("both") + " : " + bytes + " 79 85 84]"}, Messages());

  lines_->lines.clear();
  Tool("fails", body + "; exit 1");
  err = execute(binDir_, "fails", {}, nullptr);
  EXPECT_TRUE(err.Is("exit status 1")) << err.Message();
  EXPECT_EQ(std::vector<std::string>{"[CMD] " + Program("fails") + " : " + std::string(kMaxToolOutput - 3, 'e') +
                                     "ERR"},
            Messages());

  // The braces put the whole script behind one redirection, so standard error stays empty and the
  // run counts as a success.
  Tool("out", "{ " + body + "; } 2>/dev/null");
  std::vector<uint8_t> out;
  ASSERT_TRUE(execute(binDir_, "out", {}, &out).IsOk());
  EXPECT_EQ(std::string(kMaxToolOutput - 3, 'o') + "OUT", std::string(out.begin(), out.end()));
}

// True once `pid` no longer runs (gone, or a zombie waiting for its reaper).
bool processGone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists for
  // kill, hence the look at its state below.
  if (::kill(pid, 0) != 0) return true;
  const std::string text = testutil::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which stands in parentheses and may contain some
  // itself. Searching from the end finds the closing one: in "12 (a) b) Z 1" the state is Z.
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// The size of `path`, -1 when it is missing.
long long sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST_F(CompressTest, WhatAToolLeftRunningEndsWithTheRun) {
  // Each tool leaves a child behind that keeps appending to a file, as a tool
  // rewriting the image in the background would.
  const std::string file = work_.Path() + "/image.png";
  // Without a redirection this subshell inherits the tool's output pipes and keeps them open after
  // the tool has exited.
  const std::string writer = "( while :; do printf x >> '" + file + "'; sleep 0.01; done ) ";
  // This variant gives the pipes up, so nothing but its process shows that it is still there. $!
  // is the id of the background subshell.
  const std::string detached = writer + ">/dev/null 2>&1 & echo $! > '" + Bin() + "/bg.pid'; ";
  struct Case {
    std::string body;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {detached + "sleep 0.1; exit 0", ""},
      {detached + "sleep 0.1; exit 3", "exit status 3"},
      // The child keeps the output pipes open: the run ends with the tool all the same.
      {writer + "& echo $! > '" + Bin() + "/bg.pid'; sleep 0.1; printf done; exit 0", ""},
  };
  // Also the bound checked below: a run that waited for the child to close the pipes would last
  // until the timeout and miss it.
  SetToolTimeoutForTesting(std::chrono::seconds(5));
  for (const Case& c : cases) {
    ::unlink(file.c_str());
    Tool("t", c.body);
    auto start = std::chrono::steady_clock::now();
    util::Error err = execute(binDir_, "t", {}, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.body;
    EXPECT_EQ(c.error, err.Message()) << c.body;
    pid_t child = std::stoi(ReadFile(Bin() + "/bg.pid"));
    EXPECT_TRUE(processGone(child)) << c.body;
    const long long size = sizeOf(file);
    EXPECT_GT(size, 0) << c.body;  // it did run
    // Time for about ten more appends, since the writer sleeps 10 ms between them. An unchanged
    // size shows that nothing is still writing, which the process id alone would not.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(size, sizeOf(file)) << c.body;
  }
}

TEST_F(CompressTest, NeverEndingToolIsEndedWithItsProcessGroup) {
  // An ignored signal stays ignored in child processes, so the sleep started by the script below
  // shrugs off SIGTERM too. Both have to be ended by something they cannot ignore.
  SetToolTimeoutForTesting(std::chrono::milliseconds(300));
  // A shell that ignores SIGTERM, waiting for a child that holds the output pipe.
  Tool("stubborn", "trap '' TERM; sleep 1000 & echo $! > '" + Bin() + "/stubborn.pid'; wait");
  auto start = std::chrono::steady_clock::now();
  util::Error err = execute(binDir_, "stubborn", {}, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Is(std::string(kErrTimedOut) + " after 300 ms")) << err.Message();
  // Generous for slow machines, yet far below the 1000 seconds the child would sleep.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(std::vector<std::string>{"[CMD] " + Program("stubborn") + " : "}, Messages());
  pid_t grandchild = std::stoi(ReadFile(Bin() + "/stubborn.pid"));
  EXPECT_TRUE(processGone(grandchild));
}

TEST_F(CompressTest, StoppingEndsRunningToolsAndRefusesNewOnes) {
  Tool("slow", "sleep 1000 & echo $! > '" + Bin() + "/slow.pid'; wait");
  util::Error err;
  std::thread run([&] { err = execute(binDir_, "slow", {}, nullptr); });
  const std::string pidFile = Bin() + "/slow.pid";
  // Waits up to five seconds, 500 times 10 ms, for the process id to be written. Stopping earlier
  // could meet a tool that has not started and would test only the refusal.
  for (int i = 0; i < 500 && sizeOf(pidFile) <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto start = std::chrono::steady_clock::now();
  util::StopAllProcesses();
  // The thread writes err, so it may be read only after the join.
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(util::kErrProcessesStopped, err.Message());
  EXPECT_TRUE(processGone(std::stoi(ReadFile(pidFile))));
  // The stop remains in force: a run begun afterwards gets the same error instead of starting the
  // tool.
  EXPECT_EQ(util::kErrProcessesStopped, execute(binDir_, "slow", {}, nullptr).Message());
  // The stop holds for the whole process, so later tests could run no tool without this.
  util::ResumeProcessesForTesting();
}

// Names in `dir` but `keep`: what a run left behind.
std::vector<std::string> othersIn(const std::string& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != keep) names.push_back(e.path().filename());
  }
  return names;
}

TEST_F(CompressTest, CjpegReplacesTheFileWithAllOfTheOutputKeepingItsMode) {
  const std::string file = work_.Path() + "/p.jpg";
  WriteFile(file, "a much longer original file");
  ASSERT_EQ(0, ::chmod(file.c_str(), 0640));
  // Far more than a run keeps of a tool's output: the image must not be cut to it.
  Tool("cjpeg-mod", "head -c 3000000 /dev/zero | tr '\\0' j; printf END");
  ASSERT_TRUE(Cjpeg(binDir_, file).IsOk());
  EXPECT_EQ(std::string(3'000'000, 'j') + "END", ReadFile(file));
  struct stat after {};
  ASSERT_EQ(0, ::stat(file.c_str(), &after));
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(0640u, after.st_mode & 07777);
  // A temporary file left next to the image would be listed here.
  EXPECT_EQ(std::vector<std::string>{}, othersIn(work_.Path(), "p.jpg"));
  EXPECT_TRUE(Messages().empty());

  // A missing file is created 0666 less the umask.
  Tool("cjpeg-mod", "printf small");
  const std::string fresh = work_.Path() + "/fresh.jpg";
  // The umask belongs to the whole process, so it is put back right after the call. With 022 the
  // new file gets 0666 & ~022 = 0644.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(Cjpeg(binDir_, fresh).IsOk());
  ::umask(mask);
  ASSERT_EQ(0, ::stat(fresh.c_str(), &after));
  EXPECT_EQ(0644u, after.st_mode & 07777);
  EXPECT_EQ("small", ReadFile(fresh));
}

TEST_F(CompressTest, CjpegLeavesTheFileAloneWhenTheToolFailsOrWritesNothing) {
  const std::string file = work_.Path() + "/p.jpg";
  // The explicit length keeps the NUL inside the string: 2 + 15 + 1 + 2 = 20 bytes. Without it the
  // text would end before the last two.
  const std::string original("\xFF\xD8 original bytes\0\xFF\xD9", 20);
  struct Case {
    std::string body;
    std::string error;
  };
  // One case for each way to fail: success without output, a non-zero exit after partial output,
  // and a warning despite exit status 0. Partial output must not reach the image in either of the
  // last two.
  const Case cases[] = {
      {"exit 0", std::string(kErrEmptyOutput)},
      {"printf partial; exit 2", "exit status 2"},
      {"printf partial; echo 'warn' >&2", "warn\n"},
  };
  for (const Case& c : cases) {
    WriteFile(file, original);
    Tool("cjpeg-mod", c.body);
    util::Error err = Cjpeg(binDir_, file);
    EXPECT_TRUE(err.Is(c.error)) << c.body << ": " << err.Message();
    EXPECT_EQ(original, ReadFile(file)) << c.body;
    EXPECT_EQ(std::vector<std::string>{}, othersIn(work_.Path(), "p.jpg")) << c.body;
  }
  // The output went to a file, not to the log line.
  EXPECT_EQ("[TOOL] Err " + Program("cjpeg-mod") + " : []", Messages().back());
}

TEST_F(CompressTest, RelativeToolsDirectoryAndRelativeImagePath) {
  // A tools directory relative to the test's working directory.
  char cwd[PATH_MAX];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  std::string up;
  // One "../" for each slash leads from the working directory to the root: "/a/b" gives "../../".
  // The tools path without its leading slash then completes it.
  for (const char* p = cwd; *p; ++p) up += *p == '/' ? "../" : "";
  binDir_ = up + Bin().substr(1);
  ASSERT_NE('/', binDir_[0]);

  RecordingTool("cjpeg-mod", "printf new");
  // The image lies in the tools directory, because that is where the tool runs and a relative path
  // is resolved.
  WriteFile(Bin() + "/rel.jpg", "old");
  ASSERT_TRUE(Cjpeg(binDir_, "rel.jpg").IsOk());
  // The tool is started by its absolute path although binDir_ is relative; a relative one would no
  // longer fit after the directory change.
  EXPECT_EQ(Program("cjpeg-mod"), Recorded("cjpeg-mod").front());
  EXPECT_EQ(Bin(), Recorded("cjpeg-mod").back());
  // The tool and the write both take the relative image path inside the tools directory.
  EXPECT_EQ("new", ReadFile(Bin() + "/rel.jpg"));
}

TEST_F(CompressTest, ParallelRunsKeepTheirOutputsApart) {
  // Prints its argument twice with a pause between, so the eight runs overlap and mixed-up pipes
  // would put a foreign digit into a result.
  Tool("echo", "printf '%s' \"$1\"; sleep 0.05; printf '%s' \"$1\"");
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::vector<uint8_t> out;
      // Each thread writes only its own element, so no lock is needed; the results are read after
      // the joins. A failed run leaves its element empty, which the comparison reports.
      if (execute(binDir_, "echo", {std::to_string(i)}, &out).IsOk()) got[i].assign(out.begin(), out.end());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(std::to_string(i) + std::to_string(i), got[i]);
}

// The real tools of the build's tools directory, through the service's calls.
class RealToolsTest : public CompressTest {
 protected:
  void SetUp() override {
    // The base sets binDir_ to the script directory, so it has to run before the next line
    // replaces it. The log capture stays in use.
    CompressTest::SetUp();
    binDir_ = testutil::ToolsDir();
  }
  std::string File(const std::string& name) const { return work_.Path() + "/" + name; }
};

TEST_F(RealToolsTest, PngThroughPngquantAndAdvpngGetsSmaller) {
  const std::string original = testutil::MakePng(120, 90);
  WriteFile(File("a b.png"), original);
  ASSERT_TRUE(Pngquant(binDir_, File("a b.png")).IsOk());
  ASSERT_TRUE(Advpng(binDir_, File("a b.png")).IsOk());
  const std::string result = ReadFile(File("a b.png"));
  EXPECT_LT(result.size(), original.size());
  std::vector<uint8_t> pixels;
  // Smaller alone could also mean cut short, so the result must still decode.
  EXPECT_TRUE(testutil::DecodePngRgb(result, &pixels));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(RealToolsTest, PngWithIccpKeepsItThroughPngquantAndAdvdef) {
  const std::string iccp =
      testutil::PngChunk("iCCP", testutil::IccpData("Display P3", testutil::MinimalIccProfile()));
  const std::string original = testutil::MakePng(120, 90, iccp);
  WriteFile(File("p3.png"), original);
  ASSERT_TRUE(Pngquant(binDir_, File("p3.png")).IsOk());
  ASSERT_TRUE(Advdef(binDir_, File("p3.png")).IsOk());
  const std::string result = ReadFile(File("p3.png"));
  EXPECT_LT(result.size(), original.size());
  std::string kept;
  for (const auto& [type, data] : testutil::PngChunks(result)) {
    // Collects every iCCP chunk, so a lost, altered or duplicated profile makes the comparison
    // fail.
    if (type == "iCCP") kept += testutil::PngChunk(type, data);
  }
  EXPECT_EQ(iccp, kept);
  std::vector<uint8_t> pixels;
  EXPECT_TRUE(testutil::DecodePngRgb(result, &pixels));
}

TEST_F(RealToolsTest, JpegThroughCjpegGetsSmallerAndKeepsItsProfile) {
  testutil::JpegParams jpeg;
  jpeg.width = 200;
  jpeg.height = 150;
  jpeg.icc = testutil::MinimalIccProfile();
  const std::string original = testutil::MakeJpeg(jpeg);
  WriteFile(File("photo.jpg"), original);
  ASSERT_TRUE(Cjpeg(binDir_, File("photo.jpg")).IsOk());
  const std::string result = ReadFile(File("photo.jpg"));
  EXPECT_LT(result.size(), original.size());
  testutil::JpegInfo info = testutil::ReadJpeg(result);
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(jpeg.icc, info.icc);
  // Cjpeg asks for 1x1 sampling, so all three components must come out at full resolution.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}), info.sampling);
  EXPECT_EQ(200, info.width);
}

TEST_F(RealToolsTest, BadInputToOurToolsFailsCleanly) {
  struct Case {
    std::string name;
    util::Error (*op)(const std::string& binDir, const std::string& path);
    std::string error;
    std::string stderrText;
  };
  // The bytes 0x6e 0x6f in the second message are "no", the start of the text written as the bad
  // image.
  const Case cases[] = {
      {"pngquant-mod", Pngquant, "exit status 25", "  error: Not a PNG file (libpng failed)"},
      {"cjpeg-mod", Cjpeg, "exit status 1", "cjpeg-mod: " + File("bad") + ": Not a JPEG file: starts with 0x6e 0x6f"},
  };
  for (const Case& c : cases) {
    lines_->lines.clear();
    WriteFile(File("bad"), "not an image");
    util::Error err = c.op(binDir_, File("bad"));
    EXPECT_TRUE(err.Is(c.error)) << c.name << ": " << err.Message();
    EXPECT_EQ("not an image", ReadFile(File("bad"))) << c.name;
    // Exactly one message, which also makes the access to the first element below valid.
    ASSERT_EQ(1u, Messages().size()) << c.name;
    const std::string want = "[CMD] " + testutil::ToolsDir() + "/" + c.name + " : " + c.stderrText;
    // Compares only the beginning, as the tool may print more after the expected text.
    EXPECT_EQ(want, Messages()[0].substr(0, want.size())) << c.name;
  }
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(work_.Path())) leftovers.push_back(e.path().filename());
  EXPECT_EQ(std::vector<std::string>{"bad"}, leftovers);
}

}  // namespace
}  // namespace img
