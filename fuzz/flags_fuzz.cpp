// The command-line parser with the server's own options; NUL bytes separate
// the arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/util/flags.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(arg));
      // A moved-from string holds an unspecified value, so it is cleared before the next argument
      // is gathered.
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  // The last argument has no NUL after it: "a", NUL, "b" gives two arguments, a trailing NUL adds
  // an empty one, and empty input gives a single empty argument.
  args.push_back(std::move(arg));

  int64_t port = 0;
  std::string binDir, cacheDir, host;
  util::FlagSet flags("compress-server");
  flags.String("binDir", &binDir, "", "dir for image processing executables");
  flags.String("cacheDir", &cacheDir, "", "dir for image backup and thumbnails");
  flags.String("host", &host, "localhost", "address to listen on");
  flags.Int("port", &port, 8080, "server port");
  std::string diagnostics;
  const util::FlagSet::Result result = flags.Parse(args, &diagnostics);
  // Checked both ways: success must leave no text, and any other result must say something.
  FUZZ_CHECK(result == util::FlagSet::Result::kOk ? diagnostics.empty() : !diagnostics.empty());

  // Every number the integer parser accepts reads back the same in decimal.
  for (const std::string& a : args) {
    int64_t v = 0, back = 0;
    // An empty return means the text was accepted; rejected arguments are skipped.
    if (util::ParseInt64(a, &v).empty()) {
      FUZZ_CHECK(util::ParseInt64(std::to_string(v), &back).empty());
      FUZZ_CHECK(back == v);
    }
  }
  return 0;
}
