#include "app/web/http/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace http {
namespace {

TEST(JsonTest, EscapesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/path.png", R"("plain/path.png")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},  // the neighbour of U+2028 stays as it is
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Every byte outside valid UTF-8 becomes one replacement character.
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC3", R"("\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},           // an overlong form
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, Json(in).Dump()) << in;
}

TEST(JsonTest, WritesObjectsSortedAndCompact) {
  Json::Object image;
  image["path"] = "/p/a.png";
  image["id"] = "7";
  image["originalSize"] = 1234;
  EXPECT_EQ(R"({"id":"7","originalSize":1234,"path":"/p/a.png"})", Json(image).Dump());

  // Byte order, not letter order: upper case sorts before lower case.
  Json::Object mixed{{"b", 1}, {"B", 2}, {"a", Json::Array{}}, {"_", nullptr}};
  EXPECT_EQ(R"({"B":2,"_":null,"a":[],"b":1})", Json(mixed).Dump());
}

TEST(JsonTest, WritesScalarsAndLists) {
  EXPECT_EQ("[]", Json(Json::Array{}).Dump());
  EXPECT_EQ("{}", Json(Json::Object{}).Dump());
  EXPECT_EQ(R"([true,false,-1,"x",[{}]])",
            Json(Json::Array{true, false, -1, "x", Json::Array{Json::Object{}}}).Dump());
  EXPECT_EQ("9223372036854775807", Json(std::numeric_limits<int64_t>::max()).Dump());
  EXPECT_EQ("-9223372036854775808", Json(std::numeric_limits<int64_t>::min()).Dump());
}

TEST(JsonTest, WritesIntegersInPlainDecimal) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {10, "10"},
      {-10, "-10"},
      {1234567890, "1234567890"},
      {std::numeric_limits<int32_t>::max(), "2147483647"},
      {std::numeric_limits<int32_t>::min(), "-2147483648"},
      {int64_t{1} << 53, "9007199254740992"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::max() - 1, "9223372036854775806"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::min() + 1, "-9223372036854775807"},
  };
  for (const auto& [n, want] : cases) {
    EXPECT_EQ(want, Json(n).Dump()) << n;
    // Appended to what the output holds already, as inside a list.
    EXPECT_EQ(std::string("[1,") + want + "]", Json(Json::Array{1, n}).Dump()) << n;
  }
  // Narrower and unsigned types convert to the same digits.
  EXPECT_EQ("255", Json(uint8_t{255}).Dump());
  EXPECT_EQ("-128", Json(int8_t{-128}).Dump());
  EXPECT_EQ("4294967295", Json(std::numeric_limits<uint32_t>::max()).Dump());
}

}  // namespace
}  // namespace http
