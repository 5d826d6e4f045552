/*
 * Compares FormatDuration's text with a table of nanosecond counts running from zero to over an
 * hour, plus one negative value.
 */
#include "app/web/http/duration.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(DurationTest, FormatsWithTheLargestFittingUnit) {
  using std::chrono::nanoseconds;
  // Rows sit on both sides of a unit step: 999999 stays in microseconds, 1000000 becomes 1ms. The
  // bytes C2 B5 are the UTF-8 micro sign.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {13304, "13.304\xC2\xB5s"},
      {999999, "999.999\xC2\xB5s"},
      {1000000, "1ms"},
      {1234567, "1.234567ms"},
      {10500000, "10.5ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {4500000000, "4.5s"},
      {1000000001, "1.000000001s"},
      {59999999999, "59.999999999s"},
      {60000000000, "1m0s"},
      {120250000000, "2m0.25s"},
      {3723500000000, "1h2m3.5s"},
      {3600000000000, "1h0m0s"},
      {-1500, "-1.5\xC2\xB5s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(want, FormatDuration(nanoseconds(ns))) << ns;
}

}  // namespace
}  // namespace http
