// cjpeg-mod, the real program from the tools directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/images.h"
#include "testutil/temp_dir.h"
#include "testutil/tools_dir.h"

namespace {

using testutil::JpegInfo;
using testutil::JpegParams;
using testutil::ReadJpeg;

// Annex K, table K.1 (luminance) and K.2 (chrominance), natural order.
const uint16_t kAnnexKLuma[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint16_t kAnnexKChroma[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// N. Robidoux's table, natural order.
const uint16_t kRobidoux[64] = {
    16, 16, 16,  18,  25,  37,  56,  85,  16, 17, 20,  27,  34,  40,  53,  75,   //
    16, 20, 24,  31,  43,  62,  91,  135, 18, 27, 31,  40,  53,  74,  106, 156,  //
    25, 34, 43,  53,  69,  94,  131, 189, 37, 40, 62,  74,  94,  124, 169, 238,  //
    56, 53, 91,  106, 131, 169, 226, 311, 85, 75, 135, 156, 189, 238, 311, 418};

// The standard quality scaling of a base table, capped for baseline JPEG.
std::vector<uint16_t> scaled(const uint16_t* base, int quality) {
  // `quality` must be at least 1, since it is a divisor here. Quality 67 gives 200 - 134 = 66
  // percent, and quality 40 gives 5000 / 40 = 125 percent.
  int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<uint16_t> out;
  // Adding 50 rounds to the nearest integer: 16 at 66 percent is (1056 + 50) / 100 = 11. The lower
  // bound matters because a quantiser step of 0 is invalid, and the upper one because baseline
  // tables hold 8-bit entries.
  for (int i = 0; i < 64; ++i) out.push_back(static_cast<uint16_t>(std::clamp((base[i] * scale + 50) / 100, 1, 255)));
  return out;
}

// Each test gets its own directory. Run only reports what happened, so failure tests use it
// directly; Convert adds the expectations of a successful run and decodes standard output as a
// JPEG.
class CjpegModTest : public ::testing::Test {
 protected:
  // Writes `jpeg` to a file and runs cjpeg-mod on it with `options` before the file name.
  util::Error Run(const std::string& jpeg, const std::vector<std::string>& options, util::ProcessOutput* out) {
    // The space shows that the path reaches the program as a single argument.
    const std::string file = dir_.Path() + "/in put.jpg";
    testutil::WriteFile(file, jpeg);
    std::vector<std::string> args = options;
    args.push_back(file);
    return testutil::RunTool("cjpeg-mod", args, dir_.Path(), out);
  }
  // Returns a value, so it can use EXPECT but not ASSERT. After a failed run it still decodes
  // whatever was output, and callers that need a good image must check `ok`.
  JpegInfo Convert(const std::string& jpeg, const std::vector<std::string>& options, size_t* size = nullptr) {
    util::ProcessOutput out;
    util::Error err = Run(jpeg, options, &out);
    EXPECT_TRUE(err.IsOk()) << err.Message() << ": " << std::string(out.err.begin(), out.err.end());
    EXPECT_TRUE(out.err.empty());
    if (size) *size = out.out.size();
    return ReadJpeg(std::string(out.out.begin(), out.out.end()));
  }

  testutil::TempDir dir_;
};

// The options shared by most tests here. Table 3 at quality 67 is expected to equal
// scaled(kRobidoux, 67).
const std::vector<std::string> kServiceOptions = {"-optimize", "-quality", "67", "-sample", "1x1",
                                                  "-quant-table", "3"};

TEST_F(CjpegModTest, ColourJpegGetsSmallerKeepsMarkersAndUsesTheRequestedTables) {
  JpegParams params;
  params.width = 320;
  params.height = 200;
  // An APP2 marker has room for 65519 profile bytes after its own headers, so these 132 + 70000 =
  // 70132 bytes split into 65519 and 4613. The comparison below thus also covers joining them in
  // order.
  params.icc = testutil::MinimalIccProfile() + std::string(70000, 'p');  // spans two APP2 markers
  // A big-endian TIFF header whose first directory offset is 8. The explicit length keeps its zero
  // bytes; the text after it only has to come back unchanged.
  params.exif = std::string("MM\0*\0\0\0\x08", 8) + "orientation and more";
  const std::string original = MakeJpeg(params);
  const JpegInfo source = ReadJpeg(original);
  ASSERT_TRUE(source.ok) << source.error;

  size_t size = 0;
  JpegInfo got = Convert(original, kServiceOptions, &size);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_LT(size, original.size());
  EXPECT_EQ(JCS_YCbCr, got.colorSpace);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}), got.sampling);
  EXPECT_EQ(params.icc, got.icc);
  EXPECT_EQ(params.exif, got.exif);
  const std::vector<uint16_t> robidoux67 = scaled(kRobidoux, 67);
  EXPECT_EQ(255, robidoux67[63]);  // 418 * 0.66 capped
  // Luma and chroma are expected to share this table, unlike table 0 below, which has a separate
  // one for chroma.
  for (const auto& table : got.quantTables) EXPECT_EQ(robidoux67, table);
  EXPECT_EQ(320 * 200 * 3u, got.pixels.size());
  // Both sides are decoded files, so the limit covers only what the second encoding loses, not the
  // loss already in the original.
  EXPECT_LT(testutil::MeanAbsDiff(source.pixels, got.pixels), 4.0);

  // Table 0 and another quality; the listed sampling goes to the first component.
  got = Convert(original, {"-quality", "40", "-sample", "2x1", "-quant-table", "0"});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 1}, {1, 1}, {1, 1}}), got.sampling);
  // At 125 percent the first luma entry becomes (16 * 125 + 50) / 100 = 20 and the first chroma
  // entry (17 * 125 + 50) / 100 = 21.
  EXPECT_EQ(scaled(kAnnexKLuma, 40), got.quantTables[0]);
  EXPECT_EQ(scaled(kAnnexKChroma, 40), got.quantTables[1]);
}

// The two runs differ only in -optimize, so the size difference comes from that option alone.
TEST_F(CjpegModTest, OptimisedHuffmanTablesMakeASmallerFile) {
  JpegParams params;
  const std::string original = MakeJpeg(params);
  size_t optimised = 0, plain = 0;
  Convert(original, kServiceOptions, &optimised);
  Convert(original, {"-quality", "67", "-sample", "1x1", "-quant-table", "3"}, &plain);
  EXPECT_LT(optimised, plain);
}

TEST_F(CjpegModTest, GreyStaysGreyAndCmykOrYcckComeOutAsCmyk) {
  // `stored` is the colour space requested for the input file, with JCS_UNKNOWN leaving it to
  // libjpeg; `want` and `components` describe the tool's output.
  struct Case {
    const char* name;
    J_COLOR_SPACE input, stored, want;
    int components;
  };
  const Case cases[] = {
      {"grey", JCS_GRAYSCALE, JCS_UNKNOWN, JCS_GRAYSCALE, 1},
      {"cmyk", JCS_CMYK, JCS_CMYK, JCS_CMYK, 4},
      {"ycck", JCS_CMYK, JCS_YCCK, JCS_CMYK, 4},
  };
  for (const Case& c : cases) {
    JpegParams params;
    params.input = c.input;
    params.stored = c.stored;
    // Without subsampling in the source, the pixel comparison below is not blurred by reduced
    // components.
    params.lumaH = params.lumaV = 1;
    const JpegInfo source = ReadJpeg(MakeJpeg(params));
    ASSERT_TRUE(source.ok) << c.name << ": " << source.error;
    // Makes sure the input really has the intended colour space, or the case would prove nothing.
    // For grey, where none was requested, the library's choice must equal `want`.
    ASSERT_EQ(c.stored == JCS_UNKNOWN ? c.want : c.stored, source.colorSpace) << c.name;
    JpegInfo got = Convert(MakeJpeg(params), kServiceOptions);
    ASSERT_TRUE(got.ok) << c.name << ": " << got.error;
    EXPECT_EQ(c.want, got.colorSpace) << c.name;
    EXPECT_EQ(c.components, got.components) << c.name;
    EXPECT_EQ(c.input == JCS_CMYK, got.adobe) << c.name;  // how readers know the CMYK convention
    // Loose: a wrong convention (inverted CMYK, swapped channels) is off by far more.
    EXPECT_LT(testutil::MeanAbsDiff(source.pixels, got.pixels), 8.0) << c.name;
  }
}

TEST_F(CjpegModTest, BadInputOrOptionsFailWithNothingOnStandardOutput) {
  JpegParams params;
  const std::string good = MakeJpeg(params);
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> options;
  };
  // The first three cases damage the file and keep good options; the other four use a good file
  // with one bad option. The truncated file is the strictest case, since it begins like a valid
  // JPEG and still must produce no output.
  const Case cases[] = {
      {"not a jpeg", "GIF89a and so on", kServiceOptions},
      {"empty file", "", kServiceOptions},
      {"truncated", good.substr(0, good.size() / 2), kServiceOptions},
      {"unknown table", good, {"-quality", "67", "-quant-table", "9"}},
      {"bad quality", good, {"-quality", "high"}},
      {"bad sampling", good, {"-sample", "5x1"}},
      {"unknown option", good, {"-progressive"}},
  };
  // Each run overwrites the same input file, so the cases do not depend on one another.
  for (const Case& c : cases) {
    util::ProcessOutput out;
    util::Error err = Run(c.content, c.options, &out);
    EXPECT_TRUE(err.Is("exit status 1")) << c.name << ": " << err.Message();
    EXPECT_TRUE(out.out.empty()) << c.name;
    EXPECT_FALSE(out.err.empty()) << c.name;
  }
  // Run would create its input first, so the missing file needs a direct RunTool call. The exact
  // message is compared, including the program name, the path and the final newline.
  util::ProcessOutput out;
  EXPECT_TRUE(testutil::RunTool("cjpeg-mod", {"-optimize", dir_.Path() + "/missing.jpg"}, dir_.Path(), &out));
  EXPECT_EQ("cjpeg-mod: " + dir_.Path() + "/missing.jpg: No such file or directory\n",
            std::string(out.err.begin(), out.err.end()));
}

}  // namespace
