// compress-client: drives a running compress-server from a terminal or a
// script over its HTTP API and event WebSocket.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/commands.h"
#include "client/connection.h"

namespace {

// The first Ctrl-C asks the run to stop and print what it has; the handler
// then resets itself, so a second one ends the client at once.
void onInterrupt(int) { client::Interrupted.store(true); }

// Called for the compress command alone; under the other commands SIGINT keeps the disposition the
// process started with, so Ctrl-C normally ends them at once.
void catchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  // SA_RESETHAND puts the default action back as the handler is entered. SA_RESTART is not set, so
  // a blocking system call may return early with EINTR when the signal arrives.
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

// Works in three stages: options are bound to local variables, parsing fills those variables, and
// the command that was parsed picks the client function whose result becomes the exit status.
// CLI11 writes through references, so each bound variable must outlive the parse call.
int main(int argc, char** argv) {
  // A closed pipe on standard output must not kill the client mid-summary.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Compresses PNG and JPEG files in place through a running compress-server, lists, restores\n"
               "and forgets the images it knows, and chooses the folders it watches.",
               "compress-client"};
  // Exactly one command must be given. The dispatch at the end relies on this: once the other
  // commands are ruled out, thumbnail is what remains.
  app.require_subcommand(1);
  // Lets an option the command does not know be matched by the app, so "list --server URL" works
  // as well as "--server URL list". Subcommands inherit this when they are created, so it has to
  // come before the first add_subcommand.
  app.fallthrough();
  app.set_version_flag("--version", "compress-client " APP_VERSION, "print the version and exit");
  std::string server = "http://localhost:8080";
  app.add_option("--server", server, "the service's URL")->capture_default_str();

  // One variable serves the --json flag of several commands; since only one command runs, they
  // cannot disturb each other.
  bool json = false;
  std::vector<std::string> paths;
  auto* compress = app.add_subcommand("compress", "compress the images in files and folders, showing progress");
  compress->add_option("PATH", paths, "files and folders")->required();
  compress->add_flag("--json", json, "print the summary as JSON");

  // The same settings flags for `compress` (this run only) and `settings`
  // (saved). Values are checked here for their form and by the service for
  // their range.
  std::optional<std::string> keepDates, mode, pngQuality, stripLocation;
  // An empty optional means the flag was not given, which differs from any value the user could
  // type; only given flags are passed on.
  std::optional<int> jpegQuality;
  // Binds the same variables whichever command it is called for, so the code that builds the flags
  // after parsing need not know which command was used.
  auto settingsFlags = [&](CLI::App* cmd) {
    const auto onOff = CLI::IsMember({"on", "off"});
    cmd->add_option("--keep-dates", keepDates, "keep each file's modification time")->check(onOff)->type_name("on|off");
    cmd->add_option("--mode", mode, "lossy (smaller) or lossless (every pixel kept)")
        ->check(CLI::IsMember({"lossy", "lossless"}));
    cmd->add_option("--jpeg-quality", jpegQuality, "JPEG quality in lossy mode, 1 to 100 (default 67)")
        ->type_name("N");
    cmd->add_option("--png-quality", pngQuality, "PNG quality range in lossy mode (default 10-98)")
        ->type_name("MIN-MAX");
    cmd->add_option("--strip-location", stripLocation, "remove where the photo was taken from its metadata")
        ->check(onOff)
        ->type_name("on|off");
  };
  settingsFlags(compress);
  auto* settings = app.add_subcommand("settings", "print the saved settings; with flags, change them first");
  settings->add_flag("--json", json, "print the settings as JSON");
  settingsFlags(settings);

  std::optional<std::string> listPath;
  auto* list = app.add_subcommand("list", "list the registered images (those under PATH)");
  list->add_option("PATH", listPath, "a file or folder");
  list->add_flag("--json", json, "print the listing as JSON");

  std::optional<std::string> keptFolder;
  auto* kept = app.add_subcommand("originals",
                                  "list the originals the service keeps whose files are still compressed (those "
                                  "under FOLDER), registered or not");
  kept->add_option("FOLDER", keptFolder, "a folder");
  kept->add_flag("--json", json, "print the listing as JSON");

  std::vector<std::string> keys, keptFolders;
  bool restoreAll = false;
  auto* restore = app.add_subcommand("restore", "put the originals of compressed images back");
  auto* restoreKeys =
      restore->add_option("PATH|ID", keys, "registered images by ID or path; a folder names the images under it");
  auto* all = restore->add_flag("--all", restoreAll, "every original the service keeps, registered or not");
  auto* under = restore->add_option("--originals", keptFolders,
                                    "every original the service keeps under FOLDER, registered or not")
                    ->type_name("FOLDER");
  // At most one of the three ways to choose what to restore may be given; the check after parsing
  // demands at least one.
  restoreKeys->excludes(all)->excludes(under);
  all->excludes(under);
  auto* remove = app.add_subcommand("remove", "make the service forget images (their files stay)");
  remove->add_option("PATH|ID", keys, "images by ID or path; a folder names the images under it")->required();

  std::vector<std::string> watchPaths;
  auto* watch = app.add_subcommand("watch",
                                   "watch folders, whose new and changed images are then compressed as they arrive; "
                                   "with no FOLDER, list the watched folders");
  watch->add_option("FOLDER", watchPaths, "folders to watch, with their sub-folders");
  watch->add_flag("--json", json, "print the list as JSON");
  auto* unwatch = app.add_subcommand("unwatch", "stop watching folders");
  unwatch->add_option("FOLDER", watchPaths, "watched folders")->required();
  unwatch->add_flag("--json", json, "print the list as JSON");

  std::string key, output;
  auto* thumbnail = app.add_subcommand("thumbnail", "save an image's thumbnail (a PNG within 400x400)");
  thumbnail->add_option("ID", key, "the image's ID or path")->required();
  thumbnail->add_option("-o,--output", output, "the file to write, - for standard output")->required();

  try {
    app.parse(argc, argv);
    // Thrown inside the try block because ValidationError is a ParseError: a bare "restore" is
    // then reported like any other bad command line.
    if (*restore && keys.empty() && !restoreAll && keptFolders.empty()) {
      throw CLI::ValidationError("restore", "give PATH|ID, --all or --originals FOLDER");
    }
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);  // prints the help or the error with a hint
    // Help and version requests also arrive as exceptions, with status 0. CLI11's own error codes,
    // such as 105 for a failed validation, all become 2.
    return status == 0 ? 0 : client::kExitUsage;
  }

  client::Endpoint endpoint;
  if (util::Error err = client::ParseEndpoint(server, &endpoint)) {
    std::fprintf(stderr, "compress-client: %s\n", err.Message().c_str());
    return client::kExitUsage;
  }
  // Holds given flags only: "--keep-dates off --jpeg-quality 80" yields keepDates false and
  // jpegQuality 80, and nothing else. It stays empty without flags, so settings then just prints.
  client::SettingsFlags flags;
  // The option check admits only "on" and "off", so anything other than "on" here is "off".
  if (keepDates) flags["keepDates"] = *keepDates == "on";
  if (mode) flags["mode"] = *mode;
  if (jpegQuality) flags["jpegQuality"] = *jpegQuality;
  if (pngQuality) flags["pngQuality"] = *pngQuality;
  if (stripLocation) flags["stripLocation"] = *stripLocation == "on";
  if (*compress) {
    catchInterrupt();
    return client::Compress(endpoint, paths, json, flags);
  }
  if (*settings) return client::Settings(endpoint, flags, json);
  if (*list) return client::List(endpoint, listPath, json);
  if (*kept) return client::Originals(endpoint, keptFolder, json);
  // Must precede the next line, which takes any restore. Empty keys mean that --all or --originals
  // was given.
  if (*restore && keys.empty()) return client::RestoreKept(endpoint, restoreAll, keptFolders);
  if (*restore) return client::Restore(endpoint, keys);
  if (*remove) return client::Remove(endpoint, keys);
  if (*watch) return client::Watch(endpoint, watchPaths, json);
  if (*unwatch) return client::Unwatch(endpoint, watchPaths, json);
  return client::Thumbnail(endpoint, key, output);
}
