// Locating and running the tools the build lays out in build/tools.
#pragma once

#include <string>
#include <vector>

#include "app/util/subprocess.h"

namespace testutil {

/// The build's tools directory: $TOOLS_DIR (set by ctest), else "tools" beside
/// the test binary.
std::string ToolsDir();

/// Runs tool `name` from ToolsDir() with `args` in the directory `dir`;
/// returns the run's error ("exit status 99", ...) and fills *output.
util::Error RunTool(const std::string& name, const std::vector<std::string>& args, const std::string& dir,
                    util::ProcessOutput* output);

}  // namespace testutil
