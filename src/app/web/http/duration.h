// Human-readable durations for the request log.
#pragma once

#include <chrono>
#include <string>

namespace http {

/// `d` as a decimal number with a unit: below 1µs in ns ("450ns"), below 1ms
/// in µs ("1.5µs"), below 1s in ms ("12.345678ms"), otherwise in hours,
/// minutes and seconds ("4.5s", "2m0.25s", "1h2m3.5s"); trailing zeros of
/// the fraction are dropped and a zero duration is "0".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace http
