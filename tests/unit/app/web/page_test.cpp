/*
 * Serves the page's files through an engine with the two page routes and checks the replies
 * against the table that PageAssets() returns. The first tests look at headers, conditional
 * requests and unknown names; the last reads the files' text with regular expressions, to show
 * that the page can work under its own security policy. Where a test loops over the table, a newly
 * added file is covered without a change here.
 */
#include "app/web/page.h"

#include <openssl/sha.h>

#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/web/http/engine.h"
#include "app/web/http/exchange.h"
#include "app/web/page_assets.h"

namespace web {
namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  // Two digits per byte keep leading zeros: the byte 0x0a gives "0a", so a digest always has 64
  // digits.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Exact, case-sensitive lookup; the result is null for an unknown name, so a caller must check it
// or know that the file exists.
const PageAsset* find(std::string_view name) {
  for (const PageAsset& a : PageAssets()) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.GET("/", "page", PageIndex);
    engine_.GET("/ui/:file", "page file", PageFile);
  }
  http::testing::Reply Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http::testing::Exchange(engine_, "GET", target, std::move(headers));
  }

  http::testing::ReleaseMode release_;
  http::Engine engine_;
};

TEST_F(PageTest, EveryFileIsServedWithItsTypeTagAndPolicy) {
  ASSERT_NE(nullptr, find("index.html"));
  ASSERT_NE(nullptr, find("app.js"));
  std::set<std::string_view> tags;
  for (const PageAsset& a : PageAssets()) {
    const std::string target = a.Name == "index.html" ? "/" : "/ui/" + std::string(a.Name);
    http::testing::Reply r = Get(target);
    ASSERT_EQ(200, r.status) << target;
    EXPECT_EQ(a.Body, r.body) << target;
    EXPECT_EQ(a.ContentType, r.headers.Get("Content-Type")) << target;
    // The tag is made by the build from the file's bytes.
    EXPECT_EQ("\"" + sha256Hex(a.Body).substr(0, 32) + "\"", r.headers.Get("ETag")) << target;
    EXPECT_EQ(kPageSecurityPolicy, r.headers.Get("Content-Security-Policy")) << target;
    EXPECT_EQ("no-cache", r.headers.Get("Cache-Control")) << target;
    EXPECT_EQ("nosniff", r.headers.Get("X-Content-Type-Options")) << target;
    tags.insert(a.ETag);
  }
  // A set drops duplicates, so equal sizes mean that no two files share a tag; two files with the
  // same bytes would fail here.
  EXPECT_EQ(PageAssets().size(), tags.size());
  const std::string_view policy = kPageSecurityPolicy;
  EXPECT_NE(std::string_view::npos, policy.find("frame-ancestors 'none'"));
  // The word is part of both 'unsafe-inline' and 'unsafe-eval', so one search rules out either.
  EXPECT_EQ(std::string_view::npos, policy.find("unsafe"));
  EXPECT_EQ(std::string_view::npos, policy.find('*'));
  EXPECT_EQ(std::string_view::npos, policy.find("data:"));

  EXPECT_EQ("text/javascript; charset=utf-8", find("app.js")->ContentType);
  EXPECT_EQ("text/css; charset=utf-8", find("style.css")->ContentType);
  EXPECT_EQ("text/html; charset=utf-8", find("index.html")->ContentType);
}

TEST_F(PageTest, AMatchingTagGetsNotModified) {
  const PageAsset& js = *find("app.js");
  const std::string tag(js.ETag);
  struct Case {
    std::string ifNoneMatch;
    int status;
  } cases[] = {
      {tag, 304},
      {"W/" + tag, 304},  // the weak comparison this header uses
      {"\"other\", " + tag, 304},
      {"*", 304},
      {"\"other\"", 200},
      {tag.substr(1, tag.size() - 2), 200},  // unquoted: not the tag
  };
  for (const Case& c : cases) {
    http::testing::Reply r = Get("/ui/app.js", {{"If-None-Match", c.ifNoneMatch}});
    EXPECT_EQ(c.status, r.status) << c.ifNoneMatch;
    EXPECT_EQ(tag, r.headers.Get("ETag")) << c.ifNoneMatch;
    EXPECT_EQ(c.status == 304 ? "" : std::string(js.Body), r.body) << c.ifNoneMatch;
  }
}

TEST_F(PageTest, UnknownFilesAreNotFound) {
  // The lookup is by exact name: an empty name, a parent directory and another letter case all
  // give 404.
  for (const char* target : {"/ui/missing.js", "/ui/", "/ui/..", "/ui/APP.JS"}) {
    EXPECT_EQ(404, Get(target).status) << target;
  }
}

// The policy forbids inline code, so the page must have none; and names from
// disk become text only if no script ever parses markup.
TEST_F(PageTest, ThePageHasNothingThePolicyWouldBlockAndParsesNoMarkup) {
  const std::string html(find("index.html")->Body);
  // The match results point into the searched string, so each searched string is a named local
  // that outlives their use.
  std::smatch m;
  const std::regex scriptTag("<script([^>]*)>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), scriptTag); it != std::sregex_iterator(); ++it) {
    EXPECT_NE(std::string::npos, (*it)[1].str().find("src=\"/ui/")) << "inline script: " << (*it)[0];
  }
  // The whitespace before on...= keeps ordinary attributes out: " onclick=" is caught, but
  // "content=", which also holds "on" and letters up to the equals sign, is not.
  EXPECT_FALSE(std::regex_search(html, m, std::regex("<style|\\sstyle=|\\son[a-z]+=|javascript:", std::regex::icase)))
      << m[0];
  for (const PageAsset& a : PageAssets()) {
    if (!a.Name.ends_with(".js")) continue;
    const std::string js(a.Body);
    EXPECT_FALSE(std::regex_search(js, m, std::regex("innerHTML|outerHTML|insertAdjacentHTML|document\\.write|eval\\(|"
                                                     "new Function|setAttribute\\('style'")))
        << a.Name << ": " << m[0];
    // Every module it imports is one of the page's files.
    const std::regex import("from '\\./([^']+)'");
    // The group holds the name after "./", so an import from './x.js' looks up x.js in the table.
    for (auto it = std::sregex_iterator(js.begin(), js.end(), import); it != std::sregex_iterator(); ++it) {
      EXPECT_NE(nullptr, find((*it)[1].str())) << a.Name << " imports " << (*it)[1];
    }
  }
  // Every file the page names is served.
  const std::regex ref("/ui/([A-Za-z0-9_.-]+)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    EXPECT_NE(nullptr, find((*it)[1].str())) << (*it)[0];
  }
}

}  // namespace
}  // namespace web
