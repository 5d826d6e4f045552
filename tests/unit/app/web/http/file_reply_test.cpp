/*
 * Serves real files from a temporary directory through one route and checks status, headers and
 * body. Put writes a file with a chosen modification time, Get requests it through Exchange, and
 * the route's handler joins the name to dir_ and calls Context::File. The directory name carries
 * the process id, so test processes running at the same time stay apart, and TearDown removes it
 * after each test.
 */
#include "app/web/http/file_reply.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/web/http/context.h"
#include "app/web/http/engine.h"
#include "app/web/http/http_date.h"
#include "app/web/http/settings.h"
#include "exchange.h"

namespace http {
namespace {

namespace fs = std::filesystem;
using testing::Exchange;

// The explicit length of 16 keeps the NUL bytes, at the first of which the literal would otherwise
// end.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest of the image";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";

// Serves GET /f/:name from a temporary directory.
class FileReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The returned text is not used; capturing keeps the log away from the test output.
    testing::CaptureLog();
    dir_ = fs::temp_directory_path() / ("file_reply_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    engine_.GET("/f/:name", "file", [this](Context& c) { c.File((dir_ / std::string(c.Param("name"))).string()); });
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `content` to `name` with the modification time `mtime`.
  void Put(const std::string& name, const std::string& content, std::time_t mtime = 1700000000) {
    // The temporary stream closes at the end of this statement. The data must be on file before
    // the time is set, since a later write would change it again.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    fs::last_write_time(dir_ / name, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(mtime)));
  }

  testing::Reply Get(const std::string& name, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Exchange(engine_, "GET", "/f/" + name, std::move(headers));
  }

  fs::path dir_;
  testing::ReleaseMode release_;
  Engine engine_;
};

TEST_F(FileReplyTest, ServesTheWholeFile) {
  Put("a.png", "0123456789");
  testing::Reply r = Get("a.png");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("0123456789", r.body);
  EXPECT_EQ("10", r.headers.Get("Content-Length"));
  EXPECT_EQ("bytes", r.headers.Get("Accept-Ranges"));
  // This is 1700000000, the default time in Put, as an HTTP date.
  EXPECT_EQ("Tue, 14 Nov 2023 22:13:20 GMT", r.headers.Get("Last-Modified"));
  EXPECT_EQ("image/png", r.headers.Get("Content-Type"));
}

TEST_F(FileReplyTest, ContentTypeFromExtensionElseContent) {
  // Extensions match in any case and decide even for an empty file. Without a known extension the
  // first bytes decide, and content that is neither text nor a known format falls back to
  // application/octet-stream.
  const std::tuple<const char*, std::string, const char*> cases[] = {
      {"x.png", kJpeg, "image/png"},  // the extension wins over the content
      {"x.JPG", kPng, "image/jpeg"},
      {"x.jpeg", "", "image/jpeg"},
      {"backup", kPng, "image/png"},
      {"thumb", kJpeg, "image/jpeg"},
      {"x.unknown", "plain words\n", "text/plain; charset=utf-8"},
      {"blob", std::string("\x01\x02", 2), "application/octet-stream"},
  };
  for (const auto& [name, content, want] : cases) {
    Put(name, content);
    testing::Reply r = Get(name);
    EXPECT_EQ(want, r.headers.Get("Content-Type")) << name;
    EXPECT_EQ(content, r.body) << name;
  }
}

TEST_F(FileReplyTest, ConditionalRequests) {
  Put("a", "content", 1700000000);
  const std::string at = FormatHttpDate(1700000000);
  // The file counts as unmodified when its time is equal to or earlier than the given date:
  // 1700000000 and 1700000001 give 304, 1699999999 gives the file. A date that does not parse is
  // ignored.
  testing::Reply r = Get("a", {{"If-Modified-Since", at}});
  EXPECT_EQ(304, r.status);
  EXPECT_EQ("", r.body);
  EXPECT_EQ("", r.headers.Get("Content-Type"));
  EXPECT_EQ("", r.headers.Get("Content-Length"));
  EXPECT_EQ(304, Get("a", {{"If-Modified-Since", FormatHttpDate(1700000001)}}).status);
  EXPECT_EQ(200, Get("a", {{"If-Modified-Since", FormatHttpDate(1699999999)}}).status);
  EXPECT_EQ(200, Get("a", {{"If-Modified-Since", "not a date"}}).status);
  // The opposite condition: the file changed one second after the given date, so the request
  // fails.
  EXPECT_EQ(412, Get("a", {{"If-Unmodified-Since", FormatHttpDate(1699999999)}}).status);
  // If-Range with another date: the range is ignored and the file sent whole.
  r = Get("a", {{"Range", "bytes=0-1"}, {"If-Range", FormatHttpDate(1600000000)}});
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("content", r.body);
  EXPECT_EQ(206, Get("a", {{"Range", "bytes=0-1"}, {"If-Range", at}}).status);
}

TEST_F(FileReplyTest, SingleRanges) {
  Put("a", "0123456789");
  // Both ends are inclusive, so 2-5 is four bytes. A suffix longer than the file and an end past
  // it are cut to fit: -30 becomes 0-9 and 8-100 becomes 8-9. Covering the whole file this way is
  // still a 206. Blanks and an empty list item are accepted.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"bytes=2-5", "bytes 2-5/10", "2345"},
      {"bytes=7-", "bytes 7-9/10", "789"},
      {"bytes=-3", "bytes 7-9/10", "789"},
      {"bytes=-30", "bytes 0-9/10", "0123456789"},
      {"bytes=8-100", "bytes 8-9/10", "89"},
      {"bytes= 1-1 ,", "bytes 1-1/10", "1"},
  };
  for (const auto& [range, contentRange, body] : cases) {
    testing::Reply r = Get("a", {{"Range", range}});
    EXPECT_EQ(206, r.status) << range;
    EXPECT_EQ(contentRange, r.headers.Get("Content-Range")) << range;
    EXPECT_EQ(std::to_string(std::string(body).size()), r.headers.Get("Content-Length")) << range;
    EXPECT_EQ(body, r.body) << range;
  }
}

TEST_F(FileReplyTest, SeveralRangesMakeAMultipartBody) {
  Put("a.png", "0123456789");
  testing::Reply r = Get("a.png", {{"Range", "bytes=0-1,-2"}});
  EXPECT_EQ(206, r.status);
  std::string type(r.headers.Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(0u, type.find(prefix)) << type;
  // The boundary is read from the header because the test cannot know it beforehand; the same
  // string must separate the parts.
  std::string b = type.substr(prefix.size());
  // Each part repeats the file's type and names its own range; the suffix -2 of ten bytes becomes
  // 8-9.
  EXPECT_EQ("--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: image/png\r\n\r\n01" +
                "\r\n--" + b + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: image/png\r\n\r\n89" +
                "\r\n--" + b + "--\r\n",
            r.body);
  EXPECT_EQ(std::to_string(r.body.size()), r.headers.Get("Content-Length"));
  // Ranges adding up to more than the file: the file once, whole.
  r = Get("a.png", {{"Range", "bytes=0-,2-"}});
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("0123456789", r.body);
}

TEST_F(FileReplyTest, UnsatisfiableRanges) {
  Put("a", "0123456789");
  // A well-formed range that selects nothing gets a Content-Range with the file's size: 10- starts
  // just after the last offset, 9, and -0 asks for the last zero bytes. A malformed range or
  // another unit gets no such header.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"bytes=10-", "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=5-2", "", "invalid range\n"},
      {"items=0-1", "", "invalid range\n"},
      {"bytes=x-1", "", "invalid range\n"},
  };
  for (const auto& [range, contentRange, body] : cases) {
    testing::Reply r = Get("a", {{"Range", range}});
    EXPECT_EQ(416, r.status) << range;
    EXPECT_EQ(contentRange, r.headers.Get("Content-Range")) << range;
    EXPECT_EQ(body, r.body) << range;
    EXPECT_EQ("text/plain; charset=utf-8", r.headers.Get("Content-Type")) << range;
  }
}

TEST_F(FileReplyTest, OpenFailures) {
  fs::create_directories(dir_ / "sub");
  // A symlink may point to a name that does not exist yet, so the two can be made to point at each
  // other. Opening either one then never reaches a file.
  fs::create_symlink(dir_ / "loop2", dir_ / "loop1");
  fs::create_symlink(dir_ / "loop1", dir_ / "loop2");
  const std::tuple<const char*, int, const char*> cases[] = {
      {"missing", 404, "404 page not found\n"},
      {"sub", 404, "404 page not found\n"},
      {"loop1", 500, "500 Internal Server Error\n"},  // ELOOP: neither missing nor forbidden
  };
  for (const auto& [name, status, body] : cases) {
    testing::Reply r = Get(name);
    EXPECT_EQ(status, r.status) << name;
    EXPECT_EQ(body, r.body) << name;
    EXPECT_EQ("text/plain; charset=utf-8", r.headers.Get("Content-Type")) << name;
    EXPECT_EQ("nosniff", r.headers.Get("X-Content-Type-Options")) << name;
    // A failed open must not leave file headers on the error reply.
    EXPECT_EQ("", r.headers.Get("Last-Modified")) << name;
  }
}

TEST_F(FileReplyTest, PermissionDeniedIs403) {
  Put("locked", "secret");
  ::chmod((dir_ / "locked").c_str(), 0);
  // Root passes permission checks; as another file-system user (a per-thread
  // setting that drops the override capabilities) it is refused like anyone.
  const bool root = ::geteuid() == 0;
  if (root) ::setfsuid(65534);
  testing::Reply r = Get("locked");
  // Restored before the checks, since the setting would otherwise stay with the thread through
  // TearDown and later tests.
  if (root) ::setfsuid(0);
  EXPECT_EQ(403, r.status);
  EXPECT_EQ("403 Forbidden\n", r.body);
  EXPECT_EQ("nosniff", r.headers.Get("X-Content-Type-Options"));
}

TEST_F(FileReplyTest, LargeFilesStreamWithTheirLength) {
  std::string big(1 << 20, '\0');
  // As 7 is odd, cutting i * 7 to one byte runs through all 256 values before repeating, so NUL,
  // CR and LF occur in the body too.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Put("big", big);
  testing::Reply r = Get("big");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(std::to_string(big.size()), r.headers.Get("Content-Length"));
  // The size is known from the start, so even a body of 1 MiB is not chunked.
  EXPECT_EQ("", r.headers.Get("Transfer-Encoding"));
  // Compared as a bool so that a failure does not print both megabytes.
  EXPECT_TRUE(r.body == big);
  EXPECT_GT(r.sends, 4) << "sent piece by piece, not read whole into memory";
}

}  // namespace
}  // namespace http
