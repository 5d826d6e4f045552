/*
 * Checks that an image's format is told from its leading bytes, first on byte vectors and then on
 * files. The file tests write their samples into a temporary directory and capture the log,
 * because a file that cannot be opened and a file with unknown content both give an empty result
 * and differ just in the logged line.
 */
#include "app/util/img/format.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/log/log.h"
#include "app/util/strings.h"

namespace img {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(DetectBytesFormatTest, LeadingBytesDecide) {
  // The sv suffix keeps embedded NULs. Without it "\xFF\xD8\x00\x00" would end at its first NUL,
  // be two bytes long and count as too short.
  const std::pair<std::string_view, const char*> cases[] = {
      {"\x89PNG\r\n\x1a\n", "png"},
      {"\x89PNG", "png"},
      {"\x89PNGdamaged", "png"},
      {"\x89PNX", ""},
      {"\xFF\xD8\xFF\xE0", "jpg"},
      {"\xFF\xD8\x00\x00"sv, "jpg"},
      {"GIF87a", "gif"},
      {"GIF89a", "gif"},
      {"GIF7", ""},
      {"BMxx", "bmp"},
      {"BM\0\0"sv, "bmp"},
      {"bmxx", ""},
      {"\xFF\xD8", ""},  // fewer than four bytes, whatever they are
      {"\x89PN", ""},
      {"", ""},
      {"RIFF....WEBP", ""},
  };
  for (const auto& [head, want] : cases) {
    EXPECT_EQ(want, DetectBytesFormat(bytes(head))) << util::BytesToString(head);
  }
}

// Collects the log lines the test provokes.
class Capture : public logging::Writer {
 public:
  explicit Capture(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  bool Write(std::string_view data) override {
    lines_->emplace_back(data);
    return true;
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

class DetectFileFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "format_test.XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so it needs a writable buffer,
    // and the name is final only after the call.
    ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    logging::InstallForTesting(std::make_unique<Capture>(lines_), logging::Level::DEBUG);
  }
  void TearDown() override {
    // Puts a standard output logger back, so that later tests do not write into this test's
    // capture.
    logging::InstallForTesting(std::make_unique<logging::FdWriter>(STDOUT_FILENO), logging::Level::INFO);
    // With an error code, a failed clean-up does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, std::string_view content) {
    const std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }

  std::string dir_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(DetectFileFormatTest, ContentDecidesNotTheName) {
  const std::pair<std::string, const char*> cases[] = {
      {write("photo.png", "\xFF\xD8\xFF\xE0 rest of a JPEG"), "jpg"},
      {write("image.jpg", "\x89PNG\r\n\x1a\n broken"), "png"},
      {write("anim", "GIF89a..."), "gif"},
      {write("exactly-four.bmp", "BM\x01\x02"), "bmp"},
      {write("text.png", "hello"), ""},
      {write("three.png", "\x89PN"), ""},
      {write("empty.png", ""), ""},
      {dir_, ""},  // opens, but reading a directory fails: too few bytes, not an open failure
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(want, DetectFileFormat(p)) << p;
  // The front line is read only when the check fails, that is, when there is one.
  EXPECT_TRUE(lines_->empty()) << lines_->front();
}

TEST_F(DetectFileFormatTest, UnopenableFileLogsOneErrorLine) {
  const std::string missing = dir_ + "/missing.png";
  EXPECT_EQ("", DetectFileFormat(missing));
  ASSERT_EQ(1u, lines_->size());
  const std::string& line = lines_->front();
  EXPECT_NE(std::string::npos, line.find("ERRO")) << line;
  EXPECT_NE(std::string::npos, line.find("img")) << line;
  EXPECT_NE(std::string::npos, line.find("!!!DetectFormat open " + missing + ": No such file or directory\n"))
      << line;
}

}  // namespace
}  // namespace img
