#include "app/util/panic.h"

#include "app/util/stacktrace.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace util {
namespace {

// The message raised by `f`, or nullopt when it raises nothing.
std::optional<std::string> Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

TEST(PanicIfTest, Table) {
  const char* nullText = nullptr;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"absent error", [] { PanicIf(Error()); }, std::nullopt},
      {"present error", [] { PanicIf(Error("boom")); }, "boom"},
      {"empty text", [] { PanicIf(std::string()); }, std::nullopt},
      {"text", [] { PanicIf("stop"); }, "stop"},
      {"null text", [&] { PanicIf(nullText); }, std::nullopt},
      {"number", [] { PanicIf(42); }, std::nullopt},
      {"nullptr", [] { PanicIf(nullptr); }, std::nullopt},
      {"false and value", [] { PanicIf(false, "x"); }, std::nullopt},
      {"true and text", [] { PanicIf(true, "second"); }, "second"},
      {"true and error", [] { PanicIf(true, Error("e2")); }, "e2"},
      {"text then value", [] { PanicIf("a", "b"); }, "PanicIf: first of two values is not a boolean"},
      {"three values", [] { PanicIf(true, "a", "b"); }, "invalid PanicIf variable numbers(1,2): 3"},
      {"no values", [] { PanicIf(); }, "invalid PanicIf variable numbers(1,2): 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Raised(c.call)) << c.name;
}

// Raises from a line of its own; kept out of line so that its call below is a
// real call whose return address lies on the statement after it.
constexpr int kRaiseLine = __LINE__ + 1;
[[gnu::noinline]] void Raise() { PanicIf(Error("traced")); }

TEST(PanicIfTest, TraceNamesTheRaisingLineAndTheCallsThatLedThere) {
  int callLine = 0;
  try {
    callLine = __LINE__ + 1;
    Raise();
    callLine = -1;  // Code on the line after the call: a trace must not point here.
  } catch (const FatalError& e) {
    const std::string& trace = e.Trace();
    EXPECT_NE(std::string::npos, trace.find(fmt::format("panic_test.cpp:{} (0x", kRaiseLine))) << trace;
    EXPECT_NE(std::string::npos, trace.find(fmt::format("panic_test.cpp:{} (0x", callLine))) << trace;
    EXPECT_NE(std::string::npos, trace.find("\tutil::(anonymous namespace)::Raise(): ")) << trace;
    EXPECT_EQ(&trace, &e.Trace()) << "resolved once";
    return;
  }
  FAIL() << "nothing raised";
}

TEST(CallTraceTest, StartsAtTheCaller) {
  const int line = __LINE__ + 1;
  std::string trace = CallTrace();
  EXPECT_EQ(0u, trace.find(fmt::format("{}:{} (0x", __FILE__, line))) << trace;
  EXPECT_EQ(std::string::npos, trace.find("stacktrace.cpp")) << trace;
}

}  // namespace
}  // namespace util
