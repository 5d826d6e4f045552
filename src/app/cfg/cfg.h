// The configuration record: the service's only shared settings. Written only
// during start-up, read without a lock afterwards.
#pragma once

#include <string>

namespace cfg {

struct cfg {
  std::string CacheDir;  // Backups and thumbnails go under this directory.
  std::string BinDir;    // Directory holding the external image tools.
  bool Debug = false;    // Debug mode: debug log file, DEBUG level, framework debug lines.
};

/// The one process-wide configuration record.
extern cfg CFG;

/// Fills CFG with its defaults: CacheDir DefaultCacheDir() of the
/// environment, BinDir $GOPATH joined with "src", Debug iff $zoh_debug is
/// non-empty.
void InitDefaults();

/// Where backups go by default: a folder that outlives a reboot and belongs
/// to the user, $XDG_DATA_HOME/compress-server, or with XDG_DATA_HOME unset,
/// empty or relative, $HOME/.local/share/compress-server; "/tmp" only when
/// HOME is unset or empty too. Null pointers stand for unset variables.
std::string DefaultCacheDir(const char* xdgDataHome, const char* home);

/// The folder DefaultCacheDir gives when the environment names no home.
inline constexpr const char* kFallbackCacheDir = "/tmp";

/// The record as a one-line literal: cfg{CacheDir:"/tmp", BinDir:"src", Debug:false}.
std::string Literal(const cfg& c);

}  // namespace cfg
