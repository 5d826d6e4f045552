/*
 * Finds the tools directory, preferring the environment over the executable's location, and runs a
 * named program from it with the full path as argv[0].
 */
#include "testutil/tools_dir.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>

namespace testutil {

std::string ToolsDir() {
  const char* env = std::getenv("TOOLS_DIR");
  if (env != nullptr && *env != '\0') return env;
  std::error_code ec;
  // On failure `ec` is set, which selects the working directory below instead of throwing.
  auto self = std::filesystem::canonical("/proc/self/exe", ec);  // Linux; elsewhere the working directory
  return ((ec ? std::filesystem::current_path() : self.parent_path()) / "tools").string();
}

util::Error RunTool(const std::string& name, const std::vector<std::string>& args, const std::string& dir,
                    util::ProcessOutput* output) {
  std::string program = ToolsDir() + "/" + name;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return util::RunProcess(program, argv, dir, std::chrono::minutes(2), output);
}

}  // namespace testutil
