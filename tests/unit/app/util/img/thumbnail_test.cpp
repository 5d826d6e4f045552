#include "app/util/img/thumbnail.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <spng.h>
#include <zlib.h>

#include "app/util/img/png_encode.h"
#include "app/util/img/resample.h"

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Writing test images --------------------------------------------------

struct PngParams {
  uint32_t w, h;
  uint8_t colorType, depth;
  bool interlaced = false;
  std::vector<std::array<uint8_t, 4>> palette = {};  // indexed only; alpha < 255 goes to tRNS
};

// Encodes `raw` (rows in the file's own sample layout, 16-bit samples in host
// order, sub-byte depths packed) as a PNG.
Bytes encodePNG(const PngParams& s, const Bytes& raw) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{s.w, s.h, s.depth, s.colorType, 0, 0, static_cast<uint8_t>(s.interlaced ? 1 : 0)};
  EXPECT_EQ(0, spng_set_ihdr(ctx, &ihdr));
  if (!s.palette.empty()) {
    spng_plte plte{};
    spng_trns trns{};
    plte.n_entries = static_cast<uint32_t>(s.palette.size());
    for (size_t i = 0; i < s.palette.size(); ++i) {
      plte.entries[i] = {s.palette[i][0], s.palette[i][1], s.palette[i][2], 0};
      trns.type3_alpha[i] = s.palette[i][3];
      if (s.palette[i][3] != 255) trns.n_type3_entries = static_cast<uint32_t>(i + 1);
    }
    EXPECT_EQ(0, spng_set_plte(ctx, &plte));
    if (trns.n_type3_entries) {
      EXPECT_EQ(0, spng_set_trns(ctx, &trns));
    }
  }
  int rc = spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(0, rc) << spng_strerror(rc);
  size_t len = 0;
  auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &rc));
  Bytes out(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

// A PNG whose samples follow a smooth pattern, so resampling has work to do.
Bytes patternPNG(PngParams s) {
  const uint32_t channels[] = {1, 0, 3, 1, 2, 0, 4};
  const uint32_t ch = channels[s.colorType];
  Bytes raw;
  if (s.depth < 8) {
    const uint32_t rowBytes = (s.w * s.depth + 7) / 8;
    raw.assign(size_t{rowBytes} * s.h, 0);
    for (uint32_t y = 0; y < s.h; ++y)
      for (uint32_t x = 0; x < s.w; ++x) {
        uint32_t v = (x + y) % (1u << s.depth);
        if (!s.palette.empty()) v %= s.palette.size();
        raw[y * rowBytes + x * s.depth / 8] |= static_cast<uint8_t>(v << (8 - s.depth - x * s.depth % 8));
      }
    return encodePNG(s, raw);
  }
  for (uint32_t y = 0; y < s.h; ++y)
    for (uint32_t x = 0; x < s.w; ++x)
      for (uint32_t c = 0; c < ch; ++c) {
        uint32_t v = (x * 3 + y * 5 + c * 60) & 0xFF;
        if (s.colorType == 3) v %= s.palette.size();
        if (s.depth == 16) {
          const uint16_t v16 = static_cast<uint16_t>(v * 257);
          raw.insert(raw.end(), reinterpret_cast<const uint8_t*>(&v16), reinterpret_cast<const uint8_t*>(&v16) + 2);
        } else {
          raw.push_back(static_cast<uint8_t>(v));
        }
      }
  return encodePNG(s, raw);
}

struct JpegParams {
  uint32_t w, h;
  J_COLOR_SPACE input = JCS_RGB;   // samples handed to the encoder
  J_COLOR_SPACE stored = JCS_YCbCr;
  int hs = 2, vs = 2;              // luma sampling factors (chroma 1 × 1)
  bool progressive = false;
  bool pattern = false;            // samples vary with x and y around `pixel`
  size_t markerBytes = 0;          // an APP2 marker of this many bytes before the image data
};

// Encodes an image of `pixel` (one sample per input component) as a JPEG: flat,
// or with `pattern` a busy picture whose every 8 × 8 block differs.
Bytes encodeJPEG(const JpegParams& s, const Bytes& pixel) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = s.w;
  c.image_height = s.h;
  c.input_components = static_cast<int>(pixel.size());
  c.in_color_space = s.input;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, s.stored);
  jpeg_set_quality(&c, 95, TRUE);
  if (s.stored == JCS_YCbCr) {
    c.comp_info[0].h_samp_factor = s.hs;
    c.comp_info[0].v_samp_factor = s.vs;
  }
  if (s.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // Markers hold at most 65533 bytes each; larger payloads take several, as ICC profiles do.
  for (size_t left = s.markerBytes; left > 0;) {
    const size_t n = std::min<size_t>(left, 65533);
    const Bytes payload(n, static_cast<uint8_t>(left));
    jpeg_write_marker(&c, JPEG_APP0 + 2, payload.data(), static_cast<unsigned>(n));
    left -= n;
  }
  Bytes row;
  for (uint32_t x = 0; x < s.w; ++x) row.insert(row.end(), pixel.begin(), pixel.end());
  while (c.next_scanline < c.image_height) {
    if (s.pattern) {
      const uint32_t y = c.next_scanline;
      for (uint32_t x = 0; x < s.w; ++x) {
        for (size_t k = 0; k < pixel.size(); ++k) {
          row[x * pixel.size() + k] = static_cast<uint8_t>(pixel[k] + (x * (k + 3) + y * 5 + (x * y >> 4)) % 97);
        }
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

Bytes colourJPEG(uint32_t w, uint32_t h) { return encodeJPEG({w, h}, {200, 100, 50}); }

// Colour type and bit depth of the PNG the thumbnail would be stored as.
std::pair<int, int> encodedTypeDepth(const Image& image) {
  Bytes png;
  const util::Error err = PNGImageToBytes(image, &png);
  EXPECT_FALSE(err) << err.Message();
  if (png.size() < 26) return {-1, -1};
  return {png[25], png[24]};
}

class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "thumbnail_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  // Runs MakeThumbnail on `bytes` and asserts that it fails without touching
  // the output image; returns the error text.
  std::string failure(const Bytes& bytes) {
    Image out;
    out.width = 7;  // a sentinel: a failed call must leave *out alone
    const util::Error err = MakeThumbnail(write("bad", bytes), &out);
    EXPECT_TRUE(err);
    EXPECT_EQ(7u, out.width);
    EXPECT_TRUE(out.pix.empty());
    return err.Message();
  }

  std::string dir_;
};

// ---- Fitting ----------------------------------------------------------------

TEST(FitInBoxTest, HeightFirstThenWidthFromTruncatedHeight) {
  struct Case {
    uint32_t w, h, wantW, wantH;
  };
  const Case cases[] = {
      {1000, 500, 400, 200}, {500, 1000, 200, 400}, {3000, 2000, 400, 266}, {1000, 999, 400, 399},
      {999, 1000, 400, 400}, {400, 401, 399, 400},  {10000, 5, 400, 1},    {5, 10000, 1, 400},
      {401, 10000, 16, 400}, {401, 400, 400, 399},  {4000000000u, 4000000000u, 400, 400},
  };
  for (const auto& c : cases) {
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(FitInBox(c.w, c.h, 400, &w, &h)) << c.w << "x" << c.h;
    EXPECT_EQ(c.wantW, w) << c.w << "x" << c.h;
    EXPECT_EQ(c.wantH, h) << c.w << "x" << c.h;
  }
  for (auto [w, h] : {std::pair{400u, 400u}, {1u, 1u}, {400u, 1u}, {1u, 400u}}) {
    uint32_t W = 0, H = 0;
    EXPECT_FALSE(FitInBox(w, h, 400, &W, &H)) << w << "x" << h;
  }
}

// ---- Pixel kinds and the PNG they encode to ----------------------------------

TEST_F(ThumbnailTest, PixelKindAndEncodedTypePerSource) {
  const std::vector<std::array<uint8_t, 4>> opaquePalette = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  const std::vector<std::array<uint8_t, 4>> translucentPalette = {{255, 0, 0, 255}, {0, 255, 0, 0}, {0, 0, 255, 255}};
  struct Case {
    const char* name;
    Bytes file;
    uint32_t wantW, wantH;
    PixelKind wantKind;
    int wantType, wantDepth;
  };
  const Case cases[] = {
      {"png rgb8 shrunk", patternPNG({800, 600, 2, 8}), 400, 300, PixelKind::kNRGBA8, 2, 8},
      {"png rgb8 fits", patternPNG({300, 200, 2, 8}), 300, 200, PixelKind::kRGBA8, 2, 8},
      {"png grey8 shrunk", patternPNG({500, 500, 0, 8}), 400, 400, PixelKind::kGray8, 0, 8},
      {"png grey2 fits", patternPNG({30, 20, 0, 2}), 30, 20, PixelKind::kGray8, 0, 8},
      {"png grey16 shrunk", patternPNG({1000, 500, 0, 16}), 400, 200, PixelKind::kGray16, 0, 16},
      {"png grey16 fits", patternPNG({40, 50, 0, 16}), 40, 50, PixelKind::kGray16, 0, 16},
      {"png grey+alpha8", patternPNG({600, 410, 4, 8}), 400, 273, PixelKind::kNRGBA8, 6, 8},
      {"png rgba8 fits", patternPNG({400, 400, 6, 8}), 400, 400, PixelKind::kNRGBA8, 6, 8},
      {"png rgb16 shrunk", patternPNG({420, 420, 2, 16}), 400, 400, PixelKind::kNRGBA16, 2, 16},
      {"png rgb16 fits", patternPNG({42, 42, 2, 16}), 42, 42, PixelKind::kRGBA16, 2, 16},
      {"png rgba16 shrunk", patternPNG({420, 20, 6, 16}), 400, 19, PixelKind::kNRGBA16, 6, 16},
      {"png rgb8 interlaced shrunk", patternPNG({800, 500, 2, 8, true}), 400, 250, PixelKind::kNRGBA8, 2, 8},
      {"png indexed 400x400", patternPNG({400, 400, 3, 8, false, opaquePalette}), 400, 400, PixelKind::kIndexed, 3,
       8},
      {"png indexed 401x400", patternPNG({401, 400, 3, 8, false, opaquePalette}), 400, 399, PixelKind::kNRGBA16, 2,
       16},
      {"png indexed translucent shrunk", patternPNG({900, 90, 3, 8, false, translucentPalette}), 400, 40,
       PixelKind::kNRGBA16, 6, 16},
      {"png indexed 4-bit interlaced", patternPNG({900, 90, 3, 4, true, opaquePalette}), 400, 40,
       PixelKind::kNRGBA16, 2, 16},
      {"jpeg colour shrunk", colourJPEG(800, 600), 400, 300, PixelKind::kYCbCr, 2, 16},
      {"jpeg colour fits", colourJPEG(300, 200), 300, 200, PixelKind::kYCbCr, 2, 16},
      {"jpeg progressive shrunk", encodeJPEG({3000, 2000, JCS_RGB, JCS_YCbCr, 2, 2, true}, {9, 99, 199}), 400, 266,
       PixelKind::kYCbCr, 2, 16},
      {"jpeg grey shrunk", encodeJPEG({1000, 999, JCS_GRAYSCALE, JCS_GRAYSCALE}, {77}), 400, 399, PixelKind::kGray8,
       0, 8},
      {"jpeg grey fits", encodeJPEG({64, 64, JCS_GRAYSCALE, JCS_GRAYSCALE}, {77}), 64, 64, PixelKind::kGray8, 0, 8},
      {"jpeg rgb shrunk", encodeJPEG({500, 1000, JCS_RGB, JCS_RGB}, {10, 20, 30}), 200, 400, PixelKind::kNRGBA8, 2,
       8},
      {"jpeg rgb fits", encodeJPEG({50, 100, JCS_RGB, JCS_RGB}, {10, 20, 30}), 50, 100, PixelKind::kRGBA8, 2, 8},
      {"jpeg cmyk shrunk", encodeJPEG({999, 1000, JCS_CMYK, JCS_CMYK}, {1, 2, 3, 4}), 400, 400, PixelKind::kNRGBA16,
       2, 16},
      {"jpeg cmyk fits", encodeJPEG({16, 16, JCS_CMYK, JCS_CMYK}, {1, 2, 3, 4}), 16, 16, PixelKind::kCMYK, 2, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image out;
    const util::Error err = MakeThumbnail(write("img", c.file), &out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(c.wantW, out.width);
    EXPECT_EQ(c.wantH, out.height);
    EXPECT_EQ(c.wantKind, out.kind);
    EXPECT_EQ(std::make_pair(c.wantType, c.wantDepth), encodedTypeDepth(out));
  }
}

// An image that fits comes back exactly as stored: samples, palette and tRNS.
TEST_F(ThumbnailTest, ImagesThatFitKeepTheirSamples) {
  Image out;
  ASSERT_FALSE(MakeThumbnail(write("g16", encodePNG({2, 1, 0, 16}, {0x34, 0x12, 0xCD, 0xAB})), &out));
  EXPECT_EQ((Bytes{0x12, 0x34, 0xAB, 0xCD}), out.pix);  // big-endian

  // 1-bit grey is scaled to the full 8-bit range.
  ASSERT_FALSE(MakeThumbnail(write("g1", encodePNG({3, 1, 0, 1}, {0b10100000})), &out));
  EXPECT_EQ((Bytes{255, 0, 255}), out.pix);

  // 2-bit indexes are unpacked, and tRNS alphas travel with the palette.
  const std::vector<std::array<uint8_t, 4>> pal = {{1, 2, 3, 255}, {4, 5, 6, 128}, {7, 8, 9, 255}, {10, 11, 12, 0}};
  ASSERT_FALSE(MakeThumbnail(write("p2", encodePNG({5, 1, 3, 2, false, pal}, {0b00011011, 0b10000000})), &out));
  EXPECT_EQ(PixelKind::kIndexed, out.kind);
  EXPECT_EQ((Bytes{0, 1, 2, 3, 2}), out.pix);
  EXPECT_EQ(pal, out.palette);

  // 16-bit truecolour with alpha, host order in the encoder, big-endian out.
  ASSERT_FALSE(MakeThumbnail(write("rgba16", encodePNG({1, 1, 6, 16}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                                        0x08})),
                             &out));
  EXPECT_EQ(PixelKind::kNRGBA16, out.kind);
  EXPECT_EQ((Bytes{0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}), out.pix);
}

TEST_F(ThumbnailTest, JPEGSubsamplingIsKeptWhenTheImageFits) {
  struct Case {
    int hs, vs;
    Subsample want;
    uint32_t chromaW, chromaH;
  };
  const Case cases[] = {{1, 1, Subsample::k444, 33, 17}, {2, 1, Subsample::k422, 17, 17},
                        {2, 2, Subsample::k420, 17, 9},  {1, 2, Subsample::k440, 33, 9},
                        {4, 1, Subsample::k411, 9, 17},  {4, 2, Subsample::k410, 9, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hs << "x" << c.vs);
    Image out;
    ASSERT_FALSE(MakeThumbnail(write("j", encodeJPEG({33, 17, JCS_RGB, JCS_YCbCr, c.hs, c.vs}, {200, 100, 50})),
                               &out));
    EXPECT_EQ(c.want, out.subsample);
    ASSERT_EQ(c.chromaW * c.chromaH, out.cb.size());
    EXPECT_EQ(c.chromaW, out.ChromaWidth());
    EXPECT_EQ(c.chromaH, out.ChromaHeight());
    // RGB(200,100,50) in full-range YCbCr is about (124, 86, 182).
    EXPECT_NEAR(124, out.pix[17 * 33 - 1], 2);
    EXPECT_NEAR(86, out.cb.back(), 2);
    EXPECT_NEAR(182, out.cr.back(), 2);
  }
}

TEST_F(ThumbnailTest, JPEGColourSurvivesShrinking) {
  Image out;
  ASSERT_FALSE(MakeThumbnail(write("j", colourJPEG(6000, 40)), &out));
  ASSERT_EQ(PixelKind::kYCbCr, out.kind);
  EXPECT_EQ(Subsample::k444, out.subsample);
  ASSERT_EQ(400u * 2, out.cb.size());
  for (size_t i = 0; i < out.pix.size(); ++i) {
    EXPECT_NEAR(124, out.pix[i], 2);
    EXPECT_NEAR(86, out.cb[i], 2);
    EXPECT_NEAR(182, out.cr[i], 2);
  }
}

// A progressive file holds the same quantised coefficients as a baseline one
// made with the same settings, only sent in several scans, so both decode to
// the same pixels; the progressive decode goes through the whole-image
// coefficient buffers, shrunk or not.
TEST_F(ThumbnailTest, ProgressiveJPEGDecodesLikeBaseline) {
  const struct {
    const char* name;
    JpegParams params;
    Bytes pixel;
  } cases[] = {
      {"colour 4:2:0 shrunk", {1900, 1210, JCS_RGB, JCS_YCbCr, 2, 2}, {40, 90, 120}},
      {"colour 4:4:4 shrunk, odd size", {1001, 437, JCS_RGB, JCS_YCbCr, 1, 1}, {10, 200, 60}},
      {"colour 4:2:2 fits", {397, 255, JCS_RGB, JCS_YCbCr, 2, 1}, {90, 30, 150}},
      {"grey shrunk", {1203, 999, JCS_GRAYSCALE, JCS_GRAYSCALE}, {100}},
      {"cmyk shrunk", {850, 830, JCS_CMYK, JCS_CMYK}, {20, 60, 90, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JpegParams params = c.params;
    params.pattern = true;
    Image baseline, progressive;
    ASSERT_FALSE(MakeThumbnail(write("baseline", encodeJPEG(params, c.pixel)), &baseline));
    params.progressive = true;
    const Bytes file = encodeJPEG(params, c.pixel);
    ASSERT_FALSE(MakeThumbnail(write("progressive", file), &progressive));
    EXPECT_EQ(baseline.width, progressive.width);
    EXPECT_EQ(baseline.height, progressive.height);
    EXPECT_EQ(baseline.kind, progressive.kind);
    EXPECT_TRUE(baseline.pix == progressive.pix);
    EXPECT_TRUE(baseline.cb == progressive.cb);
    EXPECT_TRUE(baseline.cr == progressive.cr);
    // The pattern survives: the pictures are not flat.
    ASSERT_FALSE(progressive.pix.empty());
    EXPECT_NE(*std::min_element(progressive.pix.begin(), progressive.pix.end()),
              *std::max_element(progressive.pix.begin(), progressive.pix.end()));
  }
}

// Markers the decoder skips may span many reads of the file; what follows
// them must decode as if they were not there.
TEST_F(ThumbnailTest, LargeMarkersAreSkipped) {
  for (size_t marker : {size_t{70000}, size_t{300000}}) {
    SCOPED_TRACE(marker);
    JpegParams params{900, 700, JCS_RGB, JCS_YCbCr};
    params.pattern = true;
    Image plain, withMarker;
    ASSERT_FALSE(MakeThumbnail(write("plain", encodeJPEG(params, {50, 60, 70})), &plain));
    params.markerBytes = marker;
    const Bytes file = encodeJPEG(params, {50, 60, 70});
    ASSERT_GT(file.size(), marker);
    ASSERT_FALSE(MakeThumbnail(write("marker", file), &withMarker));
    EXPECT_EQ(plain.width, withMarker.width);
    EXPECT_TRUE(plain.pix == withMarker.pix);
    EXPECT_TRUE(plain.cb == withMarker.cb);
    EXPECT_TRUE(plain.cr == withMarker.cr);
  }
}

// Adobe CMYK files store inverted samples (0 = full ink), and libjpeg turns
// YCCK into the same inverted CMYK; both must come out the right way round.
TEST_F(ThumbnailTest, AdobeCMYKIsInverted) {
  for (J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK}) {
    SCOPED_TRACE(stored == JCS_CMYK ? "cmyk" : "ycck");
    Image out;
    ASSERT_FALSE(MakeThumbnail(write("cmyk", encodeJPEG({8, 8, JCS_CMYK, stored}, {255, 0, 255, 200})), &out));
    ASSERT_EQ(PixelKind::kCMYK, out.kind);
    EXPECT_NEAR(0, out.pix[0], 3);
    EXPECT_NEAR(255, out.pix[1], 3);
    EXPECT_NEAR(0, out.pix[2], 3);
    EXPECT_NEAR(55, out.pix[3], 3);

    // Shrunk: no cyan or yellow, full magenta, K = 55 → R = B = 200/255 of white, G = 0.
    ASSERT_FALSE(MakeThumbnail(write("cmyk", encodeJPEG({800, 8, JCS_CMYK, stored}, {255, 0, 255, 200})), &out));
    ASSERT_EQ(PixelKind::kNRGBA16, out.kind);
    const auto sample = [&](int c) { return out.pix[2 * c] << 8 | out.pix[2 * c + 1]; };
    EXPECT_NEAR(200 * 257, sample(0), 3 * 257);
    EXPECT_NEAR(0, sample(1), 3 * 257);
    EXPECT_NEAR(200 * 257, sample(2), 3 * 257);
    EXPECT_EQ(65535, sample(3));
  }
}

// ---- Format choice and failures ----------------------------------------------

TEST_F(ThumbnailTest, DecoderIsChosenByContentNotName) {
  Image out;
  ASSERT_FALSE(MakeThumbnail(write("photo.png", colourJPEG(500, 500)), &out));
  EXPECT_EQ(PixelKind::kYCbCr, out.kind);
  ASSERT_FALSE(MakeThumbnail(write("photo.jpg", patternPNG({500, 500, 0, 8})), &out));
  EXPECT_EQ(PixelKind::kGray8, out.kind);
}

TEST_F(ThumbnailTest, OtherFormatsAreUnknown) {
  const Bytes cases[] = {
      {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0},
      {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0, 0, 0},
      {'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0},
      {0x89, 'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0},  // only the first four bytes of the signature
      {0xFF},
      {},
  };
  for (const auto& bytes : cases) EXPECT_EQ(kErrUnknownFormat, failure(bytes)) << bytes.size() << " bytes";
}

TEST_F(ThumbnailTest, MissingFileIsAnOpenError) {
  Image out;
  const std::string path = dir_ + "/missing.png";
  const util::Error err = MakeThumbnail(path, &out);
  EXPECT_EQ("open " + path + ": No such file or directory", err.Message());
}

// Cut inside the image data: always an error, never a partial picture.
TEST_F(ThumbnailTest, TruncatedFilesFail) {
  const struct {
    const char* name;
    Bytes file;
    const char* prefix;
  } sources[] = {
      {"png shrunk", patternPNG({800, 300, 2, 8}), "png: "},
      {"png fits", patternPNG({300, 300, 2, 8}), "png: "},
      {"png interlaced", patternPNG({800, 300, 2, 8, true}), "png: "},
      {"jpeg shrunk", encodeJPEG({800, 300, JCS_RGB, JCS_YCbCr}, {1, 2, 3}), "jpeg: "},
      {"jpeg fits", encodeJPEG({300, 300, JCS_RGB, JCS_YCbCr}, {1, 2, 3}), "jpeg: "},
      {"jpeg progressive", encodeJPEG({800, 300, JCS_RGB, JCS_YCbCr, 2, 2, true}, {1, 2, 3}), "jpeg: "},
      {"jpeg grey", encodeJPEG({800, 300, JCS_GRAYSCALE, JCS_GRAYSCALE}, {1}), "jpeg: "},
  };
  for (const auto& s : sources) {
    for (double keep : {0.5, 0.9}) {
      SCOPED_TRACE(testing::Message() << s.name << " cut at " << keep);
      const Bytes cut(s.file.begin(), s.file.begin() + static_cast<long>(s.file.size() * keep));
      EXPECT_EQ(0u, failure(cut).rfind(s.prefix, 0));
    }
    // A JPEG without its end-of-image marker cannot tell a cut in the last
    // scan from a complete one, so that fails as well.
    if (s.prefix == std::string("jpeg: ")) {
      SCOPED_TRACE(testing::Message() << s.name << " without its end marker");
      EXPECT_EQ(0u, failure(Bytes(s.file.begin(), s.file.end() - 2)).rfind(s.prefix, 0));
    }
  }
}

// A header declaring more than 2^28 pixels, or a side over 2^16, is refused
// before any pixel buffer exists, so a few hundred bytes cannot claim gigabytes.
TEST_F(ThumbnailTest, PixelCap) {
  const auto pngHeader = [](uint32_t w, uint32_t h, uint8_t depth = 8, uint8_t colour = 2, uint8_t interlace = 0) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {w, h})
      for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<uint8_t>(v >> s));
    png.insert(png.end(), {depth, colour, 0, 0, interlace});
    const uLong crc = crc32(0, &png[12], 17);
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<uint8_t>(crc >> s));
    return png;
  };
  EXPECT_EQ("png: image too large (20000 x 20000 pixels)", failure(pngHeader(20000, 20000)));
  EXPECT_EQ("png: image too large (268435457 x 1 pixels)", failure(pngHeader((1u << 28) + 1, 1)));
  // Exactly 2^28 passes the cap and then fails for want of data.
  EXPECT_EQ(std::string::npos, failure(pngHeader(16384, 16384)).find("too large"));
  // Few pixels on a side too long: one row (and the filter taps across it)
  // would take hundreds of megabytes and minutes.
  EXPECT_EQ("png: image too large (16777218 x 2 pixels)", failure(pngHeader(16777218, 2)));
  EXPECT_EQ("png: image too large (1 x 65537 pixels)", failure(pngHeader(1, 65537)));
  EXPECT_EQ(std::string::npos, failure(pngHeader(65536, 4096)).find("too large"));

  // Within the cap, but a file that cannot hold its pixels gets no buffer for
  // them: an interlaced image is decoded whole, so these 33 bytes would
  // otherwise claim 1.4 GB. Deflate's best ratio, 1032 to 1, is the bound.
  EXPECT_EQ("png: 33 bytes cannot hold a 11048 x 16386 image", failure(pngHeader(11048, 16386, 16, 2, 1)));
  EXPECT_EQ("png: 33 bytes cannot hold a 34057 x 1 image", failure(pngHeader(34057, 1, 8, 0)));
  EXPECT_EQ(std::string::npos, failure(pngHeader(34056, 1, 8, 0)).find("cannot hold"));

  // A JPEG with its frame header patched to 30000 × 30000.
  Bytes jpeg = encodeJPEG({8, 8, JCS_GRAYSCALE, JCS_GRAYSCALE}, {9});
  size_t sof = 2;
  while (!(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) sof += 2 + (jpeg[sof + 2] << 8 | jpeg[sof + 3]);
  for (size_t i : {sof + 5, sof + 7}) {
    jpeg[i] = 30000 >> 8;
    jpeg[i + 1] = 30000 & 0xFF;
  }
  EXPECT_EQ("jpeg: image too large (30000 x 30000 pixels)", failure(jpeg));
}

}  // namespace
}  // namespace img
