/*
 * Fills the process-wide settings from environment variables and renders them as text; the cache
 * directory rule takes its variables as arguments and reads no environment itself.
 */
#include "app/cfg/cfg.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/util/path.h"
#include "app/util/strings.h"

namespace cfg {

cfg CFG;

void InitDefaults() {
  const char* gopath = std::getenv("GOPATH");
  const char* debug = std::getenv("zoh_debug");
  CFG.CacheDir = DefaultCacheDir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  // A GOPATH listing several directories is deliberately not split.
  CFG.BinDir = util::JoinPath({gopath ? gopath : "", "src"});
  // Only emptiness counts, so zoh_debug=0 turns debug mode on too.
  CFG.Debug = debug != nullptr && debug[0] != '\0';
}

std::string DefaultCacheDir(const char* xdgDataHome, const char* home) {
  // Testing the first character rejects empty and relative values at once: "data" falls through to
  // HOME.
  if (xdgDataHome != nullptr && xdgDataHome[0] == '/') return util::JoinPath({xdgDataHome, "compress-server"});
  if (home != nullptr && home[0] != '\0') return util::JoinPath({home, ".local/share/compress-server"});
  return kFallbackCacheDir;
}

std::string Literal(const cfg& c) {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("cfg{{CacheDir:{}, BinDir:{}, Debug:{}}}", util::Quote(c.CacheDir), util::Quote(c.BinDir),
                     c.Debug);
}

}  // namespace cfg
