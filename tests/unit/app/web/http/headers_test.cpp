#include "app/web/http/headers.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

namespace http {
namespace {

std::vector<std::string> Names(Headers& h) {
  std::vector<std::string> out;
  for (const auto& f : h.Fields()) out.emplace_back(f.name_string());
  return out;
}

// Names of one length that differ only past their first letters, and names
// that are prefixes of others, so that a lookup that compares too little
// (or only lengths) takes the wrong field.
Headers Mixed() {
  Headers h;
  h.Add("Date", "d");
  h.Add("Origin", "first");
  h.Add("Vary", "v");
  h.Add("Host", "h");
  h.Add("Hosts", "not the host");
  h.Add("ORIGIN", "second");
  h.Add("X-Empty", "");
  return h;
}

TEST(HeadersTest, LooksNamesUpWithoutRegardToLetterCase) {
  const Headers h = Mixed();
  EXPECT_EQ("first", h.Get("origin"));
  EXPECT_EQ("v", h.Get("VARY"));
  EXPECT_EQ("d", h.Get("date"));
  EXPECT_EQ("h", h.Get("Host"));
  EXPECT_EQ("not the host", h.Get("hosts"));
  EXPECT_EQ((std::vector<std::string_view>{"first", "second"}), h.Values("Origin"));
  EXPECT_EQ((std::vector<std::string_view>{"h"}), h.Values("host"));
  EXPECT_TRUE(h.Has("x-empty"));
  EXPECT_EQ("", h.Get("X-Empty"));
  for (const char* absent : {"Hos", "Dat", "Origins", "Content-Length", ""}) {
    EXPECT_FALSE(h.Has(absent)) << absent;
    EXPECT_EQ("", h.Get(absent)) << absent;
    EXPECT_TRUE(h.Values(absent).empty()) << absent;
  }
}

TEST(HeadersTest, SetReplacesEverySameNamedFieldWhereTheFirstWas) {
  Headers h = Mixed();
  h.Set("origin", "only");
  EXPECT_EQ((std::vector<std::string_view>{"only"}), h.Values("Origin"));
  // The first field keeps its place and its spelling.
  EXPECT_EQ((std::vector<std::string>{"Date", "Origin", "Vary", "Host", "Hosts", "X-Empty"}), Names(h));
  h.Set("Content-Type", "text/plain");  // a new one goes last
  EXPECT_EQ("Content-Type", Names(h).back());
  h.Del("HOST");
  EXPECT_FALSE(h.Has("Host"));
  EXPECT_EQ("not the host", h.Get("Hosts"));
}

TEST(HeadersTest, CopiesAndMovesKeepTheFieldsApart) {
  Headers a = Mixed();
  Headers b = a;
  b.Set("Vary", "changed");
  EXPECT_EQ("v", a.Get("Vary"));
  Headers c = std::move(b);
  EXPECT_EQ("changed", c.Get("Vary"));
  EXPECT_FALSE(b.Has("Vary"));  // NOLINT(bugprone-use-after-move): a moved-from list is empty and usable
  b.Add("Vary", "again");
  EXPECT_EQ("again", b.Get("vary"));
  a = a;  // NOLINT: self-assignment keeps the fields
  EXPECT_EQ("first", a.Get("Origin"));
}

}  // namespace
}  // namespace http
