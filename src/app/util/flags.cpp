/*
 * Turns command-line arguments into values written straight through pointers registered
 * beforehand. Registration stores the default in the target and files a record by name; parsing
 * then looks each option up, settles where its value comes from and hands it to one setter that
 * converts by kind. Targets must therefore outlive parsing, and all options must be registered
 * before it. Errors travel as strings, with the empty one meaning success.
 */
#include "app/util/flags.h"

#include <fmt/format.h>

#include "app/util/strings.h"

namespace util {

// *out is written only on success, so a caller's value survives a failed parse.
std::string ParseInt64(const std::string& text, int64_t* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return "parse error";
  unsigned base = 10;
  // A lone "0" is too short for a prefix and stays decimal. "017" is octal 15, while "08" fails
  // because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lower-cases a letter, so "0X1F" reads like "0x1f".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
    // An underscore may separate the prefix from the digits.
    if (!s.empty() && s[0] == '_') s.remove_prefix(1);
  }
  if (s.empty()) return "parse error";
  // The negative side reaches one further: 2^63 is valid only after a minus sign.
  const uint64_t limit = negative ? (uint64_t(1) << 63) : (uint64_t(1) << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return "parse error";
      prev = c;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters count from 10 to 35; the base check below rejects those too large, such as 'g' in
      // hex.
      d = (c | 0x20) - 'a' + 10;
    } else {
      return "parse error";
    }
    if (d >= base) return "parse error";
    if (base == 10 && prev == '_') return "parse error";  // underscores only with a base prefix
    if (!overflow) {
      // Tests before multiplying, so v cannot wrap. With v at 922337203685477580 and no sign, a
      // next digit of 7 fits and 8 overflows.
      if (v > (limit - d) / base) {
        // Scanning goes on after an overflow so that a bad character further along is still
        // reported as a parse error.
        overflow = true;
      } else {
        v = v * base + d;
      }
    }
    prev = c;
  }
  if (prev == '_') return "parse error";
  if (base == 10 && s.find('_') != std::string_view::npos) return "parse error";
  if (overflow) return "value out of range";
  *out = negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return "";
}

// Registering a name again replaces the earlier record, including its hidden mark.
void FlagSet::String(const std::string& name, std::string* target, const std::string& def, const std::string& usage) {
  *target = def;
  Flag f;
  f.str = target;
  f.defText = def.empty() ? "" : Quote(def);
  f.usage = usage;
  flags_[name] = f;
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, const std::string& usage) {
  *target = def;
  Flag f;
  f.isInt = true;
  f.num = target;
  // A zero default is left out of the usage text, like an empty string or a false switch.
  f.defText = def == 0 ? "" : std::to_string(def);
  f.usage = usage;
  flags_[name] = f;
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  Flag f;
  f.flag = target;
  f.defText = def ? "true" : "";
  f.usage = usage;
  flags_[name] = f;
}

// `set` must hold a callable, because that is how the setter recognises this kind.
void FlagSet::Func(const std::string& name, const std::string& usage,
                   std::function<std::string(const std::string&)> set) {
  Flag f;
  f.func = std::move(set);
  f.usage = usage;
  flags_[name] = f;
}

// An unknown name is ignored. A hidden option still parses as usual.
void FlagSet::Hide(const std::string& name) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second.hidden = true;
}

// The kind is told by which member is filled: switch, then function, then integer, with string as
// the remainder.
std::string FlagSet::set(const std::string& name, Flag& flag, const std::string& value) {
  if (flag.flag != nullptr) {
    static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char* t : kTrue) {
      if (value == t) return *flag.flag = true, "";
    }
    for (const char* f : kFalse) {
      if (value == f) return *flag.flag = false, "";
    }
    return fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
  }
  if (flag.func) {
    std::string err = flag.func(value);
    if (!err.empty()) return fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err);
    return "";
  }
  if (!flag.isInt) {
    *flag.str = value;
    return "";
  }
  int64_t v = 0;
  std::string err = ParseInt64(value, &v);
  if (!err.empty()) return fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err);
  *flag.num = v;
  return "";
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::string* diagnostics) {
  auto fail = [&](const std::string& line) {
    *diagnostics = line + "\n" + Usage();
    return Result::kError;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a non-option argument too.
    if (arg.size() < 2 || arg[0] != '-') return Result::kOk;  // first non-option argument
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) return Result::kOk;  // "--" ends the options
    }
    std::string name = arg.substr(minuses);
    // Rejects "---x" and "-=x", which would leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so "-a=b=c" gives a the value "b=c". "-a=" gives an empty value
    // and does not reach for the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    // Help is considered only after the lookup fails, so a registered "h" or "help" takes
    // precedence.
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        *diagnostics = Usage();
        return Result::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue && it->second.flag != nullptr) {
      *it->second.flag = true;  // a switch never takes the next argument
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, which lets "-n -5" pass a negative
      // number.
      value = args[++i];
    }
    // Options handled before a failing one have already changed their targets.
    if (std::string err = set(name, it->second, value); !err.empty()) return fail(err);
  }
  return Result::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    if (f.hidden) continue;
    if (f.flag != nullptr) {
      out += fmt::format("  -{}\n    \t{}", name, f.usage);
    } else {
      // A switch shows no kind word, as it needs no value; the others name what they expect.
      out += fmt::format("  -{} {}\n    \t{}", name, f.func ? "value" : f.isInt ? "int" : "string", f.usage);
    }
    if (!f.defText.empty()) out += fmt::format(" (default {})", f.defText);
    out += '\n';
  }
  return out;
}

}  // namespace util
