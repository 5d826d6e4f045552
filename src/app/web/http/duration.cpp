/*
 * Turns a signed nanosecond count into short text with integer arithmetic only: the magnitude
 * picks the unit, and a helper pads each fraction and cuts its trailing zeros.
 */
#include "app/web/http/duration.h"

#include <cstdint>

#include <fmt/format.h>

namespace http {
namespace {

// `whole` followed, when `frac` is not zero, by a point and `frac` written
// with `digits` digits, trailing zeros removed.
std::string decimal(uint64_t whole, uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  // Padding keeps the place value: 1050000ns gives whole 1 and frac 50000, padded to "050000" and
  // cut to "05", hence "1.05ms".
  std::string f = fmt::format("{:0{}}", frac, digits);
  f.erase(f.find_last_not_of('0') + 1);
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0";
  std::string sign;
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    sign = "-";
    // Unsigned wraparound yields the magnitude even for the lowest int64_t, which signed negation
    // could not represent.
    u = 0 - u;
  }
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + decimal(u / 1000, u % 1000, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + decimal(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  uint64_t hours = secs / 3600, mins = secs / 60 % 60;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  return out + decimal(secs % 60, frac, 9) + "s";
}

}  // namespace http
