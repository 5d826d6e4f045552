// pngquant-mod, the real program from the tools directory (with the system's pngquant).
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/images.h"
#include "testutil/temp_dir.h"
#include "testutil/tools_dir.h"

namespace {

using testutil::MakePng;
using testutil::PngChunk;
using testutil::PngChunks;
using testutil::ReadFile;
using testutil::WriteFile;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Gama(uint32_t v) { return PngChunk("gAMA", be32(v)); }

const std::string kIccp = PngChunk("iCCP", testutil::IccpData("wide", testutil::MinimalIccProfile()));
const std::string kSrgb = PngChunk("sRGB", std::string(1, '\1'));
const std::string kChrm = PngChunk("cHRM", be32(31270) + be32(32900) + be32(64000) + be32(33000) + be32(30000) +
                                               be32(60000) + be32(15000) + be32(6000));

class PngquantModTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.Path() + "/an image.png"; }

  util::Error Run(const std::vector<std::string>& args, util::ProcessOutput* out) {
    return testutil::RunTool("pngquant-mod", args, dir_.Path(), out);
  }
  util::Error Quantise(util::ProcessOutput* out, const std::string& quality = "10-98") {
    return Run({File(), "--output=" + File(), "--quality=" + quality, "-f"}, out);
  }

  // Starts pngquant-mod on File() in a child of this process; returns its pid (-1 on failure).
  pid_t StartQuantising() {
    const std::string program = testutil::ToolsDir() + "/pngquant-mod";
    const std::string file = File();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), file.c_str(), "-f", "--quality=10-98", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  // Names in the directory other than the image: leftovers of a run.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.Path().c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "an image.png" && n != "link.png") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  testutil::TempDir dir_;
};

double meanOf(const std::vector<uint8_t>& samples) {
  double sum = 0;
  for (uint8_t v : samples) sum += v;
  return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

// Colour chunks between IHDR and the palette, as the output carries them.
std::string colourChunksOf(const std::string& png) {
  std::string out;
  for (const auto& [type, data] : PngChunks(png)) {
    if (type == "PLTE" || type == "IDAT") break;
    if (type != "IHDR") out += PngChunk(type, data);
  }
  return out;
}

TEST_F(PngquantModTest, ColourChunksComeBackAndDescribeThePixels) {
  struct Case {
    const char* name;
    std::string chunks;    // colour chunks of the input, after IHDR
    std::string want;      // colour chunks of the output
    bool pixelsRegammaed;  // pngquant re-encoded the samples to gamma 1/2.2
  };
  const Case cases[] = {
      {"none", "", "", false},
      {"iCCP", kIccp, kIccp, false},
      {"cHRM", kChrm, kChrm, false},
      {"gAMA 1/2.2 and cHRM", Gama(45455) + kChrm, Gama(45455) + kChrm, false},
      {"sRGB overrides gAMA 1.0", kSrgb + Gama(100000), kSrgb + Gama(100000), false},
      {"gAMA 1.0: pixels re-encoded", kChrm + Gama(100000), kChrm + Gama(45455), true},
      {"gAMA 1/1.8: pixels re-encoded", Gama(55556), Gama(45455), true},
      {"iCCP with gAMA 1.0: pixels kept", Gama(100000) + kIccp + kChrm, Gama(100000) + kIccp + kChrm, false},
  };
  for (const Case& c : cases) {
    const std::string input = MakePng(64, 64, c.chunks);
    WriteFile(File(), input);
    util::ProcessOutput out;
    util::Error err = Quantise(&out);
    ASSERT_TRUE(err.IsOk()) << c.name << ": " << err.Message();
    EXPECT_TRUE(out.err.empty()) << c.name;
    const std::string got = ReadFile(File());
    EXPECT_EQ("IHDR", PngChunks(got).at(0).first) << c.name;
    EXPECT_EQ(c.want, colourChunksOf(got)) << c.name;
    EXPECT_LT(got.size(), input.size()) << c.name;

    std::vector<uint8_t> before, after;
    ASSERT_TRUE(testutil::DecodePngRgb(input, &before)) << c.name;
    ASSERT_TRUE(testutil::DecodePngRgb(got, &after)) << c.name;  // CRCs checked
    // Re-encoding 1.0 or 1/1.8 to 1/2.2 brightens on average; quantising alone keeps the mean.
    double shift = meanOf(after) - meanOf(before);
    if (c.pixelsRegammaed) {
      EXPECT_GT(shift, 10.0) << c.name;
    } else {
      EXPECT_LT(std::abs(shift), 1.5) << c.name;
    }
  }
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(PngquantModTest, ColourChunksOutOfPlaceAreNotMovedIn) {
  // A gAMA after IDAT is ignored by decoders; in front of the palette it would count.
  WriteFile(File(), MakePng(32, 32, kIccp, Gama(100000)));
  util::ProcessOutput out;
  ASSERT_TRUE(Quantise(&out).IsOk());
  EXPECT_EQ(kIccp, colourChunksOf(ReadFile(File())));
}

TEST_F(PngquantModTest, WritesInPlaceKeepingInodeModeAndLinks) {
  WriteFile(File(), MakePng(48, 48, kIccp));
  ASSERT_EQ(0, ::chmod(File().c_str(), 0604));
  ASSERT_EQ(0, ::link(File().c_str(), (dir_.Path() + "/link.png").c_str()));
  struct stat before {}, after {};
  ASSERT_EQ(0, ::stat(File().c_str(), &before));
  util::ProcessOutput out;
  ASSERT_TRUE(Quantise(&out).IsOk());
  ASSERT_EQ(0, ::stat(File().c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(0604u, after.st_mode & 07777);
  EXPECT_EQ(2u, after.st_nlink);
  EXPECT_LT(after.st_size, before.st_size);
  EXPECT_EQ(ReadFile(File()), ReadFile(dir_.Path() + "/link.png"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(PngquantModTest, PngquantFailuresPassThroughAndLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string content;
    std::string quality;
    std::string error;
    bool stderrText;
  };
  const Case cases[] = {
      {"quality too low", MakePng(64, 64), "100-100", "exit status 99", false},
      {"not a PNG", "GIF89a, not a PNG at all", "10-98", "exit status 25", true},
      {"truncated", MakePng(64, 64).substr(0, 400), "10-98", "exit status 25", true},
  };
  for (const Case& c : cases) {
    WriteFile(File(), c.content);
    util::ProcessOutput out;
    util::Error err = Quantise(&out, c.quality);
    EXPECT_TRUE(err.Is(c.error)) << c.name << ": " << err.Message();
    EXPECT_EQ(c.stderrText, !out.err.empty()) << c.name;
    EXPECT_EQ(c.content, ReadFile(File())) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name;
  }
  util::ProcessOutput out;
  EXPECT_TRUE(Run({dir_.Path() + "/missing.png", "-f"}, &out).Is("exit status 2"));
  EXPECT_TRUE(Run({"a.png", "b.png", "-f"}, &out).Is("exit status 1"));  // one file only
}

TEST_F(PngquantModTest, TerminationRemovesTheTemporaryFiles) {
  // Large and noisy enough that pngquant is still working when the signal comes;
  // the iCCP with gAMA 1.0 makes a second temporary file (the input without gAMA).
  const std::string input = MakePng(1400, 1400, Gama(100000) + kIccp);
  WriteFile(File(), input);
  pid_t pid = StartQuantising();
  ASSERT_GE(pid, 0);
  // Wait until both temporary files exist, then end the run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Leftovers().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) GTEST_SKIP() << "pngquant finished before the signal";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(input, ReadFile(File()));
  EXPECT_EQ(std::vector<std::string>{}, Leftovers());
}

// The pid of a child of `parent`, 0 when it has none (yet).
pid_t childOf(pid_t parent) {
  DIR* proc = ::opendir("/proc");
  pid_t found = 0;
  while (const dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string stat = testutil::ReadProcFile(std::string("/proc/") + e->d_name + "/stat");  // may be gone already
    size_t close = stat.rfind(')');
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 &&
        ppid == parent) {
      found = std::stoi(e->d_name);
      break;
    }
  }
  if (proc != nullptr) ::closedir(proc);
  return found;
}

TEST_F(PngquantModTest, PngquantDiesWithIt) {
  WriteFile(File(), MakePng(1400, 1400));
  // Orphans come to this process, so pngquant's end can be seen once pngquant-mod is gone.
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
  struct Restore {
    ~Restore() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  pid_t pid = StartQuantising();
  ASSERT_GE(pid, 0);
  // The child counts once it runs pngquant itself, past its start-up checks.
  auto isPngquant = [](pid_t p) { return testutil::ReadProcFile("/proc/" + std::to_string(p) + "/comm") == "pngquant\n"; };
  pid_t quant = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (((quant = childOf(pid)) == 0 || !isPngquant(quant)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(quant != 0 && isPngquant(quant)) << "pngquant never started";
  ASSERT_EQ(0, ::kill(pid, SIGKILL));
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  // pngquant is ours now: it must have been killed, not left to finish.
  ASSERT_EQ(quant, ::waitpid(quant, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (const std::string& name : Leftovers()) ::unlink((dir_.Path() + "/" + name).c_str());
}

}  // namespace
