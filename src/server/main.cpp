// Process entry: the start-up sequence, nothing else.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/cfg/cfg.h"
#include "app/log/log.h"
#include "app/task/backup_store.h"
#include "app/task/settings.h"
#include "app/task/task_manager.h"
#include "app/task/watcher.h"
#include "app/task/work_copy.h"
#include "app/util/cache_lock.h"
#include "app/util/flags.h"
#include "app/util/img/compress.h"
#include "app/util/panic.h"
#include "app/util/path.h"
#include "app/util/private_dir.h"
#include "app/util/processors.h"
#include "app/util/subprocess.h"
#include "app/util/trusted_path.h"
#include "app/web/http/guard.h"
#include "app/web/http/peer.h"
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

// The signals that ask for an orderly stop. Blocked in every thread from
// the start (threads inherit the mask), and taken by one thread with sigwait.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for SIGINT or SIGTERM, then stops without leaving a file half done:
// no new connection, no tool running once the process is gone (their jobs
// fail and leave the users' files as they were: the tools only ever worked
// on private copies), clients told the service is going away. Ends the process with status 0 within five seconds whatever it waits
// for; work cut short then is finished from the backups at the next start.
[[noreturn]] void stopOnSignal(http::Server& server) {
  const sigset_t set = stopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  log.Notice("stopping on {}", ::strsignal(sig));
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    log.Warning("stop took too long: exiting now; interrupted work is finished at the next start");
    std::_Exit(0);
  }).detach();
  server.StopAccepting();
  util::StopAllProcesses();
  // Before the jobs end: a job cut off now leaves its file for the next
  // start's walk, which the saved lastWatched keeps in reach.
  if (task::FolderWatcher != nullptr) task::FolderWatcher->Stop();
  task::Manager->Stop();  // no new job; running ones end with their tools, the files untouched
  web::CloseAllClients(1001, std::chrono::milliseconds(1000));
  log.Notice("stopped");
  // Not exit(): other threads still run, and static destructors would race them.
  std::_Exit(0);
}

// Backups kept where a reboot may empty them, or backups of an earlier run
// left behind in the old default folder, are worth a word at start-up.
void warnAboutCacheDir(bool given) {
  if (given) return;
  if (cfg::CFG.CacheDir == cfg::kFallbackCacheDir) {
    log.Warning("HOME is not set: backups of the originals go to {}, which many systems empty at reboot; pass "
                "-cacheDir with a lasting folder",
                cfg::CFG.CacheDir);
    return;
  }
  const std::string old = task::BackupDir(cfg::kFallbackCacheDir);
  if (task::HoldsRecordsOfExistingFiles(cfg::kFallbackCacheDir)) {
    log.Warning("{} holds backups of files on this machine from an earlier run, which used {} by default; backups "
                "now go to {}. To restore those originals, or keep them from being compressed again, start the "
                "service with -cacheDir {}",
                old, cfg::kFallbackCacheDir, cfg::CFG.CacheDir, cfg::kFallbackCacheDir);
  }
}

// Builds the server and serves on host:port; a listening failure is fatal,
// and so is a peer check (on unless `allowOtherUsers`) that cannot work.
// Pages of `allowOrigins` are trusted besides the service's own.
void startServer(const std::string& host, int64_t port, bool allowOtherUsers,
                 const std::vector<std::string>& allowOrigins) {
  auto server = web::Router(*task::Manager);
  server->SetPeerCheck(!allowOtherUsers);
  for (const std::string& origin : allowOrigins) server->Routes().RequestGuard().AllowOrigin(origin);
  std::thread([s = server.get()] { stopOnSignal(*s); }).detach();
  util::Error err = server->ListenAndServe(host, port);
  if (err.Message().starts_with(http::kErrPeerLookup)) {
    err = util::Error(err.Message() + "; -allowOtherUsers serves every local account without asking");
  }
  util::PanicIf(err);
  for (;;) ::pause();  // stopping: the signal thread ends the process
}

int run(int argc, char** argv) {
  raiseDescriptorLimit();

  // 1-2: configuration defaults, then the HTTP framework's own settings.
  cfg::InitDefaults();
  http::Init();

  // 3: the task manager and its compression dispatcher. It reads its
  // directories from the record when it includes files, after step 6.
  task::InitManager(cfg::CFG);

  // 4: the event hub: its broadcaster, and its hooks on the task manager.
  web::InitEventHub(*task::Manager);

  // 5: the log back end; the framework writes to the same destination.
  util::PanicIf(logging::Configure(cfg::CFG.Debug));
  if (!cfg::CFG.Debug) http::SetMode(http::Mode::kRelease);

  // 6: the command line.
  int64_t port = 8080;
  std::string binDir, cacheDir, host;
  bool allowOtherUsers = false;
  util::FlagSet flags(argv[0] ? argv[0] : "compress-server");
  flags.String("binDir", &binDir, "", "dir for image processing executables");
  flags.String("cacheDir", &cacheDir, "",
               "dir for image backups and thumbnails, which must outlive a reboot: backups hold the originals "
               "(default $XDG_DATA_HOME/compress-server, else ~/.local/share/compress-server)");
  flags.String("host", &host, "localhost", "address to listen on (0.0.0.0 or :: for every interface)");
  flags.Int("port", &port, 8080, "server port");
  flags.Bool("allowOtherUsers", &allowOtherUsers, false,
             "serve connections from every local account, not only the one running the service");
  std::vector<std::string> allowOrigins;
  flags.Func("allowOrigin",
             "also trust pages of this origin, scheme://host[:port] (e.g. a desktop application's); repeatable",
             [&allowOrigins](const std::string& value) {
               std::string origin;
               std::string err = http::ParseOrigin(value, &origin);
               if (err.empty()) allowOrigins.push_back(origin);
               return err;
             });
  bool version = false;
  flags.Bool("version", &version, false, "print the version and exit");
  // Tests only: how often watched folders past the watch limit are scanned
  // (and missing ones looked for), and a pretended kernel watch limit.
  int64_t watchScanSeconds = 60, watchLimit = -1, watchOverflow = -1;
  flags.Int("watchScanSeconds", &watchScanSeconds, 60, "seconds between scans of watched folders (tests)");
  flags.Int("watchLimitForTests", &watchLimit, -1, "inotify watches to allow before refusing (tests)");
  flags.Int("watchOverflowForTests", &watchOverflow, -1, "inotify events to take in one read before an overflow (tests)");
  flags.Hide("watchScanSeconds");
  flags.Hide("watchLimitForTests");
  flags.Hide("watchOverflowForTests");
  std::string diagnostics;
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), &diagnostics) != util::FlagSet::Result::kOk) {
    std::fputs(diagnostics.c_str(), stderr);
    return 2;
  }
  // Before anything touches the cache directory or the port.
  if (version) {
    std::printf("compress-server %s\n", APP_VERSION);
    return 0;
  }
  if (!binDir.empty()) cfg::CFG.BinDir = binDir;
  if (!cacheDir.empty()) cfg::CFG.CacheDir = cacheDir;

  // 7: announce the configuration, before any start-up warning, so that
  // each warning reads against the settings it concerns. From here on the
  // process never ends through exit(), whose static destructors would race
  // the threads already running (the dispatcher, the hub).
  log.Notice("{}", cfg::Literal(cfg::CFG));
  log.Notice("Server Starting...");
  log.Notice("port={}", port);

  warnAboutCacheDir(!cacheDir.empty());

  // Before anything reads or writes them: no other account can swap the
  // cache directory or the tools, by way of a folder above them or the
  // tools' own, and the cache folders are private.
  util::PanicIf(util::CheckFoldersDownTo(cfg::CFG.CacheDir, false, "cache directory"));
  util::PanicIf(util::CheckFoldersDownTo(cfg::CFG.BinDir, true, "tools directory"));

  // Once the folders above it are known safe (those checks change nothing),
  // and before anything reads or writes in the cache directory: one service
  // per cache directory. The lock is held until the process ends (its
  // descriptor is never closed); a second service leaves everything as it
  // found it.
  util::UniqueFd cacheLock;
  if (util::Error err = util::LockCacheDir(cfg::CFG.CacheDir, &cacheLock)) {
    if (err.Message().find(util::kErrCacheDirInUse) == std::string::npos) util::PanicIf(err);
    const std::string line = err.Message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 2;
  }
  (void)cacheLock.Release();

  std::vector<std::string> cacheWarnings;
  util::PanicIf(util::PreparePrivateCacheDirs(cfg::CFG.CacheDir, &cacheWarnings));
  for (const std::string& w : cacheWarnings) log.Warning("{}", w);

  // The working copies of jobs a previous run left behind: nothing but
  // copies lies there, and no job of this run has started yet.
  if (util::Error err = task::EmptyJobsDir(cfg::CFG.CacheDir)) log.Warning("{}", err);

  // Before serving: a compression or restore a previous run left half done
  // gets its original put back, so no request sees a half-written file.
  // The same reading of the records makes the index of the service's
  // outputs by content, which an include looks into.
  task::RecoverInterrupted(cfg::CFG.CacheDir);

  // The user's choices of how to compress, before the first request.
  const std::string settingsPath = task::SettingsPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  task::UserSettings().Load(settingsPath);

  // The watched folders, after the settings that list them and the
  // recovery whose records tell the service's own outputs; its hooks come
  // after the event hub's, which they call first.
  {
    task::Watcher::Options options;
    options.interval = std::chrono::seconds(std::max<int64_t>(1, watchScanSeconds));
    options.limitForTests = watchLimit;
    options.overflowForTests = watchOverflow;
    task::FolderWatcher = new task::Watcher(*task::Manager, task::UserSettings(), cfg::CFG.CacheDir,
                                            settingsPath.empty() ? "" : util::DirName(settingsPath), options);
    auto success = task::Manager->OnCompressSuccess;
    task::Manager->OnCompressSuccess = [success](task::TaskImage& image) {
      success(image);
      task::FolderWatcher->JobEnded(image, true);
    };
    auto failed = task::Manager->OnCompressFailed;
    task::Manager->OnCompressFailed = [failed](task::TaskImage& image, const util::Error& code) {
      failed(image, code);
      task::FolderWatcher->JobEnded(image, false);
    };
    if (util::Error err = task::FolderWatcher->Start()) log.Warning("folders cannot be watched: {}", err);
  }

  // Without a tool every job needing it fails with a bare start error: say
  // which tools are missing once, at start.
  (void)img::WarnAboutMissingTools(cfg::CFG.BinDir);

  // How many jobs run at once; tests size their sets of images from it.
  log.Info("processors={} jobs={}", util::Processors(), util::Processors() + 1);

  // 8: serve until listening fails.
  startServer(host, port, allowOtherUsers, allowOrigins);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (or a peer gone mid-write) must cost a lost
  // line or a failed send, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t stop = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    const int status = run(argc, argv);
    // Only a bad command line or a cache directory in use comes back here,
    // with the dispatcher and the event hub's threads already running: not
    // exit() either, for the same reason as below.
    std::fflush(nullptr);
    std::_Exit(status);
  } catch (const util::FatalError& e) {
    std::string report = std::string(e.what()) + "\n\n" + e.Trace();
    (void)!::write(STDERR_FILENO, report.data(), report.size());
    // Not exit(): the threads started so far still run (the announcement
    // may still be writing, e.g. when the port is taken), and static
    // destructors would race them. Every output is written unbuffered.
    std::_Exit(2);
  }
}
