#include "app/util/subprocess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/util/tool_guard.h"
#include "testutil/temp_dir.h"

namespace util {
namespace {

using testutil::ReadFile;
using testutil::WriteFile;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// True once `pid` runs no more (a zombie nobody has reaped yet counts as gone).
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string text = testutil::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// Polls `ok` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& ok) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// How a tool's child gets away from the tool, as a daemon, a re-packer's
// helper or a misbehaving wrapper would.
struct Escape {
  const char* name;
  const char* start;  // shell words that start `sleeper` in the background
};
constexpr Escape kEscapes[] = {
    {"in the tool's group", "{} >/dev/null 2>&1 &"},
    {"in the tool's group, holding the output pipes", "{} &"},
    {"in a session of its own", "setsid {} >/dev/null 2>&1 &"},
    {"in a session of its own, orphaned at once", "( setsid {} >/dev/null 2>&1 & )"},
};

// A tools folder with a sleeper: a process that, once started, writes its
// pid and waits for a gate file, then writes "late" (what a process a tool
// left behind would do to an image once the job is over).
class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(path("sleeper"), "#!/bin/sh\necho $$ > '" + path("sleeper.pid.t") + "' && mv '" +
                                   path("sleeper.pid.t") + "' '" + path("sleeper.pid") + "'\nwhile [ ! -e '" +
                                   path("gate") + "' ]; do sleep 0.01; done\necho late > '" + path("late") + "'\n");
    ASSERT_EQ(0, ::chmod(path("sleeper").c_str(), 0755));
  }
  // Whatever got away is let go, so that it ends.
  void TearDown() override { WriteFile(path("gate"), ""); }

  std::string path(const std::string& name) const { return dir_.Path() + "/" + name; }

  // A tool that starts the sleeper as `escape` says, waits until it runs,
  // writes its own pid and then does `then`.
  std::string tool(const Escape& escape, const std::string& then) const {
    std::string start = escape.start;
    start.replace(start.find("{}"), 2, "'" + path("sleeper") + "'");
    return start + "\nwhile [ ! -e '" + path("sleeper.pid") + "' ]; do sleep 0.01; done\necho $$ > '" +
           path("tool.pid") + "'\n" + then;
  }

  pid_t pidIn(const std::string& name) { return std::stoi(ReadFile(path(name))); }

  // Once the sleeper is gone, the gate opens: nothing may write any more.
  void expectSleeperEnded(const std::string& what) {
    EXPECT_TRUE(processGone(pidIn("sleeper.pid"))) << what;
    WriteFile(path("gate"), "");
    EXPECT_TRUE(processGone(pidIn("sleeper.pid"))) << what;
    EXPECT_FALSE(exists(path("late"))) << what;
  }

  testutil::TempDir dir_;
};

TEST_F(SubprocessTest, NothingAToolStartsOutlivesItsRun) {
  struct Ending {
    const char* name;
    const char* then;             // what the tool does once the sleeper runs
    std::chrono::milliseconds limit;
    bool stop;                    // the run is ended by StopAllProcesses
    std::string error;            // "" for success
  };
  const Ending endings[] = {
      {"exits 0", "exit 0", std::chrono::minutes(1), false, ""},
      {"exits 3", "exit 3", std::chrono::minutes(1), false, "exit status 3"},
      {"times out", "trap '' TERM; while :; do sleep 1; done", std::chrono::milliseconds(300), false,
       std::string(kErrProcessTimedOut) + " after 300 ms"},
      {"is stopped", "while :; do sleep 1; done", std::chrono::minutes(1), true, std::string(kErrProcessesStopped)},
  };
  for (const Escape& escape : kEscapes) {
    for (const Ending& ending : endings) {
      const std::string what = std::string("sleeper ") + escape.name + ", tool " + ending.name;
      for (const char* name : {"sleeper.pid", "tool.pid", "gate", "late"}) ::unlink(path(name).c_str());
      ProcessOptions options;
      options.limit = ending.limit;
      ProcessOutput out;
      Error err;
      std::thread run([&] { err = RunProcess("/bin/sh", {"sh", "-c", tool(escape, ending.then)}, "/", options, &out); });
      if (ending.stop) {
        EXPECT_TRUE(eventually([&] { return exists(path("tool.pid")); })) << what;
        StopAllProcesses();
      }
      run.join();
      ResumeProcessesForTesting();
      EXPECT_EQ(ending.error, err.Message()) << what;
      EXPECT_TRUE(processGone(pidIn("tool.pid"))) << what;
      expectSleeperEnded(what);
    }
  }
}

// The service killed outright: the guard ends the tool and all it started,
// whether it runs from its own executable or from the service's.
TEST_F(SubprocessTest, NothingAToolStartsOutlivesTheService) {
  // In a build tree, the guard's own executable lies beside this one.
  const std::string own = ToolGuardProgram();
  EXPECT_TRUE(own.ends_with(std::string("/") + kToolGuardName)) << own;
  for (const std::string& program : {own, std::string(kToolGuardExe)}) {
    SetToolGuardProgramForTesting(program);
    for (const Escape& escape : kEscapes) {
      const std::string what = program + ", sleeper " + escape.name;
      for (const char* name : {"sleeper.pid", "tool.pid", "gate", "late"}) ::unlink(path(name).c_str());
      const std::string script = tool(escape, "while :; do sleep 1; done");
      const pid_t service = ::fork();
      ASSERT_GE(service, 0);
      if (service == 0) {
        ProcessOutput out;
        (void)RunProcess("/bin/sh", {"sh", "-c", script}, "/", std::chrono::minutes(1), &out);
        ::_exit(0);
      }
      const bool started = eventually([&] { return exists(path("tool.pid")); });
      ASSERT_EQ(0, ::kill(service, SIGKILL));
      int status = 0;
      ASSERT_EQ(service, ::waitpid(service, &status, 0));
      ASSERT_TRUE(started) << what;
      // The guard learns of the death through a signal: its end comes a moment later.
      EXPECT_TRUE(eventually([&] { return processGone(pidIn("tool.pid")) && processGone(pidIn("sleeper.pid")); }))
          << what;
      expectSleeperEnded(what);
    }
  }
  SetToolGuardProgramForTesting("");
}

}  // namespace
}  // namespace util
