#include "app/web/http/bind.h"

#include <gtest/gtest.h>

namespace http {
namespace {

struct Record {
  std::vector<std::string> paths{"untouched"};
  std::string name = "untouched";
  int64_t size = -1;
  bool flag = false;
  std::array<BindField, 4> Fields() {
    return {{{"paths", &paths}, {"name", &name}, {"size", &size}, {"flag", &flag}}};
  }
};

util::Error Decode(std::string_view body, Record& r) {
  auto fields = r.Fields();
  return DecodeJson(body, fields);
}

TEST(BindTest, DecodesOneValueAndIgnoresTheRest) {
  struct Case {
    const char* body;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {R"({"paths":["/a","/b"]})", {"/a", "/b"}},
      {R"({"PATHS":["/a"]})", {"/a"}},                      // names match without regard to case
      {R"({"Paths":["/a"],"other":{"x":[1]}})", {"/a"}},    // unknown members are ignored
      {R"({"paths":["/a"]} {"paths":["/b"]})", {"/a"}},     // only the first value is read
      {R"({"paths":["/a"]}garbage)", {"/a"}},
      {R"({"paths":[]})", {}},
      {R"({"paths":["/a",null]})", {"/a", ""}},
      {"{\"paths\":[\"x\xFFy\"]}", {"x\xEF\xBF\xBDy"}},     // invalid UTF-8 becomes U+FFFD
      {"  {\"paths\":[\"\\u00e9\"]}", {"\xC3\xA9"}},
      // null and missing members leave the field as it was.
      {"null", {"untouched"}},
      {"{}", {"untouched"}},
      {R"({"paths":null})", {"untouched"}},
  };
  for (const Case& c : cases) {
    Record r;
    EXPECT_FALSE(Decode(c.body, r)) << c.body;
    EXPECT_EQ(c.paths, r.paths) << c.body;
  }
}

TEST(BindTest, ReportsBodiesThatDoNotDecode) {
  // The second member is the exact message where it is ours, empty where
  // the parser words it.
  const std::pair<const char*, std::string_view> cases[] = {
      {"", kErrEOF},
      {" \r\n", kErrEOF},
      {"{", kErrUnexpectedEOF},
      {R"({"paths":["/a")", kErrUnexpectedEOF},
      {"nope", {}},
      {"[]", {}},
      {R"("text")", {}},
      {"12", {}},
      {R"({"paths":"/a"})", {}},
      {R"({"paths":[1]})", {}},
      {R"({"paths":{}})", {}},
      {R"({"size":"1"})", {}},
      {R"({"size":1.5})", {}},
      {R"({"flag":1})", {}},
  };
  for (const auto& [body, message] : cases) {
    Record r;
    util::Error err = Decode(body, r);
    ASSERT_TRUE(err) << body;
    if (!message.empty()) {
      EXPECT_EQ(message, err.Message()) << body;
    }
    EXPECT_FALSE(err.Message().empty()) << body;
  }
}

TEST(BindTest, FillsScalarFields) {
  Record r;
  ASSERT_FALSE(Decode(R"({"name":"n","size":-42,"flag":true})", r));
  EXPECT_EQ("n", r.name);
  EXPECT_EQ(-42, r.size);
  EXPECT_TRUE(r.flag);
}

}  // namespace
}  // namespace http
