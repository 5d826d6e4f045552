// Process entry: the start-up sequence, nothing else.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/cfg/cfg.h"
#include "app/log/log.h"
#include "app/task/task_manager.h"
#include "app/util/flags.h"
#include "app/util/panic.h"
#include "app/web/http/server.h"
#include "app/web/routes.h"
#include "app/web/ws.h"

namespace {

logging::Logger log("main");

// Every connection and every tool run holds descriptors, and the soft limit
// is often far below the hard one this process may use. Best effort.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// Builds the server and serves on host:port; a listening failure is fatal.
void startServer(const std::string& host, int64_t port) {
  auto server = web::Router();
  util::PanicIf(server->ListenAndServe(host, port));
}

int run(int argc, char** argv) {
  raiseDescriptorLimit();

  // 1-2: configuration defaults, then the HTTP framework's own settings.
  cfg::InitDefaults();
  http::Init();

  // 3: the task manager and its compression dispatcher.
  task::InitManager();

  // 4: the event hub: its broadcaster, and its hooks on the task manager.
  web::InitEventHub(*task::Manager);

  // 5: the log back end; the framework writes to the same destination.
  util::PanicIf(logging::Configure(cfg::CFG.Debug));
  if (!cfg::CFG.Debug) http::SetMode(http::Mode::kRelease);

  // 6: the command line.
  int64_t port = 8080;
  std::string binDir, cacheDir, host;
  util::FlagSet flags(argv[0] ? argv[0] : "compress-server");
  flags.String("binDir", &binDir, "", "dir for image processing executables");
  flags.String("cacheDir", &cacheDir, "", "dir for image backup and thumbnails");
  flags.String("host", &host, "localhost", "address to listen on (0.0.0.0 or :: for every interface)");
  flags.Int("port", &port, 8080, "server port");
  std::string diagnostics;
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), &diagnostics) != util::FlagSet::Result::kOk) {
    std::fputs(diagnostics.c_str(), stderr);
    return 2;
  }
  if (!binDir.empty()) cfg::CFG.BinDir = binDir;
  if (!cacheDir.empty()) cfg::CFG.CacheDir = cacheDir;

  // Before serving: a compression or restore a previous run left half done
  // gets its original put back, so no request sees a half-written file.
  task::RecoverInterrupted();

  // 7: announce the configuration beside the server start. Joined when
  // run() ends, by return or by a fatal error: exit() destroys the record
  // and the logger this thread reads, e.g. when the port is taken.
  std::jthread announce([port] {
    log.Notice("{}", cfg::Literal(cfg::CFG));
    log.Notice("Server Starting...");
    log.Notice("port={}", port);
  });

  // 8: serve until listening fails.
  startServer(host, port);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (or a peer gone mid-write) must cost a lost
  // line or a failed send, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const util::FatalError& e) {
    std::string report = std::string(e.what()) + "\n\n" + e.Trace();
    (void)!::write(STDERR_FILENO, report.data(), report.size());
    return 2;
  }
}
