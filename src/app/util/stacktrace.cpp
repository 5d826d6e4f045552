#include "app/util/stacktrace.h"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include <fstream>

namespace util {
namespace {

// Returns line `n` (1-based) of `file` with surrounding blanks removed, or ""
// when it cannot be read.
std::string SourceLine(const std::string& file, size_t n) {
  std::ifstream in(file);
  if (!in || n == 0) return "";
  std::string line;
  for (size_t i = 0; i < n; ++i) {
    if (!std::getline(in, line)) return "";
  }
  const char* blanks = " \t\r\n";
  size_t b = line.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = line.find_last_not_of(blanks);
  return line.substr(b, e - b + 1);
}

}  // namespace

std::string CallTrace(int skip) {
  // +1 for this function itself.
  boost::stacktrace::stacktrace st(static_cast<size_t>(skip) + 1, static_cast<size_t>(-1));
  std::string out;
  for (const auto& frame : st) {
    std::string file = frame.source_file();
    size_t line = frame.source_line();
    out += fmt::format("{}:{} (0x{:x})\n", file.empty() ? "???" : file, line,
                       reinterpret_cast<uintptr_t>(frame.address()));
    if (!file.empty()) {
      std::string src = SourceLine(file, line);
      if (!src.empty()) out += fmt::format("\t{}: {}\n", frame.name(), src);
    }
  }
  return out;
}

}  // namespace util
