#include "app/util/panic.h"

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

TEST(PanicIfTest, TraceNamesTheRaisingSource) {
  try {
    PanicIf(Error("traced"));
    FAIL() << "nothing raised";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string::npos, e.Trace().find("panic_test.cpp:")) << e.Trace();
  }
}

}  // namespace
}  // namespace util
