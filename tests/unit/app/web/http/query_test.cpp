#include "app/web/http/query.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(QueryTest, DecodesNamesAndValuesAsFormsEncodeThem) {
  struct Case {
    std::string raw, name;
    std::optional<std::string> want;
  } cases[] = {
      {"path=%2Fhome%2Fme", "path", "/home/me"},
      {"path=/a+b%2Bc", "path", "/a b+c"},  // '+' is a space, %2B a plus
      {"a=1&path=x&path=y", "path", "x"},   // the first of several
      {"detail", "detail", ""},             // no '=': empty value
      {"detail=", "detail", ""},
      {"&&a=1&", "a", "1"},                 // empty pairs skipped
      {"x%3Dy=z", "x=y", "z"},              // an escaped '=' belongs to the name
      {"p=a=b", "p", "a=b"},                // only the first '=' splits
      {"Path=x", "path", std::nullopt},     // names compare exactly
      {"", "path", std::nullopt},
      {"p=%C3%A9%00", "p", std::string("\xC3\xA9\0", 3)},  // bytes as they are
  };
  for (const Case& c : cases) {
    Query q;
    ASSERT_TRUE(q.Parse(c.raw)) << c.raw;
    const auto got = q.Get(c.name);
    ASSERT_EQ(c.want.has_value(), got.has_value()) << c.raw;
    if (c.want) {
      EXPECT_EQ(*c.want, *got) << c.raw;
    }
  }
}

TEST(QueryTest, AMalformedEscapeFailsAndKeepsNothing) {
  Query q;
  ASSERT_TRUE(q.Parse("a=1"));
  for (const char* raw : {"a=%", "a=%4", "a=%zz&b=1", "%g1=2", "b=1&a=%"}) {
    EXPECT_FALSE(q.Parse(raw)) << raw;
    EXPECT_FALSE(q.Get("a").has_value()) << raw;
    EXPECT_FALSE(q.Get("b").has_value()) << raw;
  }
}

}  // namespace
}  // namespace http
