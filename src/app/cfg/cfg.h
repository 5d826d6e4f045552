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

/// Fills CFG with its defaults: CacheDir "/tmp", BinDir $GOPATH joined with
/// "src", Debug iff $zoh_debug is non-empty.
void InitDefaults();

/// The record as a one-line literal: cfg{CacheDir:"/tmp", BinDir:"src", Debug:false}.
std::string Literal(const cfg& c);

}  // namespace cfg
