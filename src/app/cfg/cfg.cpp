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
  CFG.CacheDir = "/tmp";
  // A GOPATH listing several directories is deliberately not split.
  CFG.BinDir = util::JoinPath({gopath ? gopath : "", "src"});
  CFG.Debug = debug != nullptr && debug[0] != '\0';
}

std::string Literal(const cfg& c) {
  return fmt::format("cfg{{CacheDir:{}, BinDir:{}, Debug:{}}}", util::Quote(c.CacheDir), util::Quote(c.BinDir),
                     c.Debug);
}

}  // namespace cfg
