// A small command-line option parser: "-name value", "-name=value", one or two
// dashes; parsing stops at the first non-option argument or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace util {

class FlagSet {
 public:
  enum class Result { kOk, kHelp, kError };

  /// `program` is the path by which the program was invoked (for the usage text).
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, const std::string& def, const std::string& usage);
  void Int(const std::string& name, int64_t* target, int64_t def, const std::string& usage);
  /// A switch: "-name" alone sets it, "-name=false" (or any spelling of a
  /// boolean after "=") sets it either way. It never takes the next argument.
  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);

  /// An option that may be given many times: each value is handed to `set`,
  /// which returns "" to accept it or what is wrong with it (then parsing
  /// fails with "invalid value %q for flag -name: <what>"). Shown in the
  /// usage text with the kind "value" and no default.
  void Func(const std::string& name, const std::string& usage, std::function<std::string(const std::string&)> set);

  /// Leaves the option `name` (defined already) out of the usage text: an
  /// option for tests, which nobody should come across by accident.
  void Hide(const std::string& name);

  /// Parses `args` (without the program name). On kError `diagnostics` holds
  /// the error line followed by the usage text; on kHelp the usage text alone.
  Result Parse(const std::vector<std::string>& args, std::string* diagnostics);

  /// "Usage of <program>:" and one entry per option in ascending name order.
  std::string Usage() const;

 private:
  struct Flag {
    bool isInt = false;
    bool* flag = nullptr;  // set for a switch
    std::string* str = nullptr;
    int64_t* num = nullptr;
    std::function<std::string(const std::string&)> func;  // set for a Func option
    std::string defText;  // shown as " (default ...)" unless empty
    std::string usage;
    bool hidden = false;
  };
  // Sets the flag from `value`; returns the error line or "".
  std::string set(const std::string& name, Flag& flag, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name for the usage text
};

/// Parses a signed 64-bit integer with a base prefix: "0x" hex, "0o" or a
/// leading "0" octal, "0b" binary, else decimal; an optional sign. Returns ""
/// on success, else "parse error" or "value out of range".
std::string ParseInt64(const std::string& text, int64_t* out);

}  // namespace util
