/*
 * Encodes images of the different pixel kinds to PNG and decodes the result with libspng, so the
 * encoder is checked by an independent reader. makeImage builds the input, decode returns the
 * header, the samples as stored and the palette chunks, and chunkTypes lists the file's layout.
 * Small cases have expected samples worked out by hand; larger ones use repeatable pseudo-random
 * data and compare with the source pixels or with directly evaluated equations. The last test
 * covers images that must be refused.
 */
#include "app/util/img/png_encode.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include "testutil/png_bytes.h"

namespace img {
namespace {

using testutil::Bytes;
using testutil::kSignature;
using testutil::putBE32;
using testutil::rawChunk;

// Walks the chunks after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data
// and a 4-byte CRC, so it takes 12 bytes more than its data: IHDR with 13 data bytes starts at 8
// and the next chunk at 33. The loop condition keeps the header reads inside the buffer, and the
// widened length keeps the addition from wrapping at 32 bits.
std::vector<std::string> chunkTypes(const Bytes& png) {
  std::vector<std::string> types;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = uint32_t{png[pos]} << 24 | uint32_t{png[pos + 1]} << 16 | uint32_t{png[pos + 2]} << 8 |
                         png[pos + 3];
    types.emplace_back(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    pos += size_t{len} + 12;
  }
  return types;
}

struct Decoded {
  spng_ihdr ihdr{};
  Bytes raw;  // as stored in the file: 16-bit samples big-endian, indices for indexed
  std::optional<spng_plte> plte;
  std::optional<spng_trns> trns;
};

// Decodes with libspng, which also checks every CRC and the zlib stream.
Decoded decode(const Bytes& png) {
  Decoded d;
  spng_ctx* ctx = spng_ctx_new(0);
  EXPECT_EQ(0, spng_set_png_buffer(ctx, png.data(), png.size()));
  EXPECT_EQ(0, spng_get_ihdr(ctx, &d.ihdr));
  size_t size = 0;
  // The raw format asks for the samples as the file stores them, without conversion, so tests can
  // compare bytes exactly.
  EXPECT_EQ(0, spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size));
  d.raw.resize(size);
  int err = spng_decode_image(ctx, d.raw.data(), d.raw.size(), SPNG_FMT_RAW, 0);
  EXPECT_EQ(0, err) << spng_strerror(err);
  spng_plte plte;
  // The call returns an error when the file has no such chunk, and the optional then stays empty.
  // The tests rely on this to tell a missing tRNS from a present one.
  if (spng_get_plte(ctx, &plte) == 0) d.plte = plte;
  spng_trns trns;
  if (spng_get_trns(ctx, &trns) == 0) d.trns = trns;
  spng_ctx_free(ctx);
  return d;
}

// Writes 16-bit samples high byte first, the order PNG uses and the one the 16-bit pixel kinds
// hold: 0x0102 becomes 01 02.
Bytes be16(std::initializer_list<uint16_t> samples) {
  Bytes out;
  for (uint16_t s : samples) {
    out.push_back(static_cast<uint8_t>(s >> 8));
    out.push_back(static_cast<uint8_t>(s));
  }
  return out;
}

// Does not check that the buffer fits the size, which lets the refusal test build broken images.
// Chroma planes and the palette are left for the caller to fill.
Image makeImage(PixelKind kind, uint32_t w, uint32_t h, Bytes pix) {
  Image im;
  im.kind = kind;
  im.width = w;
  im.height = h;
  im.pix = std::move(pix);
  return im;
}

// colorType uses PNG's own codes: 0 is grey, 2 truecolour, 3 indexed and 6 truecolour with alpha.
// wantRaw holds the expected samples as stored in the file.
struct EncodeCase {
  const char* name;
  Image image;
  int colorType;
  int depth;
  Bytes wantRaw;
};

TEST(PNGImageToBytesTest, ColourTypeDepthAndPixelsByKind) {
  // A chroma sample covers a 2x2 block, so columns 0 and 1 use the first and columns 2 and 3 the
  // second. For luma 76, cb 85 and cr 255, red is (76 + 1.402 * 127) * 257 = 65292 after rounding,
  // green comes to 26, and blue falls just below zero and is clamped to 0. Luma 100 with neutral
  // chroma 128 gives 100 * 257 = 25700 three times.
  Image ycc420 = makeImage(PixelKind::kYCbCr, 4, 2, {76, 76, 100, 100, 76, 76, 100, 100});
  ycc420.subsample = Subsample::k420;
  ycc420.cb = {85, 128};
  ycc420.cr = {255, 128};
  // 4:2:2 with an odd width: the chroma plane is 2 wide, pixel 2 uses sample 1.
  Image ycc422 = makeImage(PixelKind::kYCbCr, 3, 1, {76, 76, 29});
  ycc422.subsample = Subsample::k422;
  ycc422.cb = {85, 255};
  ycc422.cr = {255, 107};

  // Alpha is left out when all pixels are opaque, and a single 254 is enough to keep it.
  // Premultiplied colours are divided by alpha and rounded: 64 at alpha 128 gives 64 * 255 / 128 =
  // 127.5, stored as 128, while alpha 0 gives zero colour. For CMYK, the last pixel's red is (255
  // - 128) * (255 - 128) / 255 * 257, which rounds to 16256, and its green, without ink of its
  // own, is 127 * 257 = 32639.
  const EncodeCase cases[] = {
      {"opaque NRGBA8", makeImage(PixelKind::kNRGBA8, 2, 1, {1, 2, 3, 255, 4, 5, 6, 255}), 2, 8, {1, 2, 3, 4, 5, 6}},
      {"NRGBA8 with one translucent pixel",
       makeImage(PixelKind::kNRGBA8, 2, 1, {1, 2, 3, 255, 4, 5, 6, 254}),
       6,
       8,
       {1, 2, 3, 255, 4, 5, 6, 254}},
      {"premultiplied RGBA8 goes out straight",
       makeImage(PixelKind::kRGBA8, 3, 1, {64, 32, 0, 128, 9, 9, 9, 0, 10, 20, 30, 255}),
       6,
       8,
       {128, 64, 0, 128, 0, 0, 0, 0, 10, 20, 30, 255}},
      {"opaque premultiplied RGBA8", makeImage(PixelKind::kRGBA8, 1, 1, {10, 20, 30, 255}), 2, 8, {10, 20, 30}},
      {"alpha mask is white", makeImage(PixelKind::kAlpha8, 2, 1, {255, 0}), 6, 8, {255, 255, 255, 255, 0, 0, 0, 0}},
      {"opaque alpha mask", makeImage(PixelKind::kAlpha8, 1, 1, {255}), 2, 8, {255, 255, 255}},
      {"Gray8", makeImage(PixelKind::kGray8, 3, 1, {0, 128, 255}), 0, 8, {0, 128, 255}},
      {"Gray16 keeps both bytes in order", makeImage(PixelKind::kGray16, 2, 1, be16({0x0102, 0xFEFF})), 0, 16,
       be16({0x0102, 0xFEFF})},
      {"opaque NRGBA16", makeImage(PixelKind::kNRGBA16, 1, 1, be16({0x0102, 0x0304, 0x0506, 0xFFFF})), 2, 16,
       be16({0x0102, 0x0304, 0x0506})},
      {"translucent NRGBA16", makeImage(PixelKind::kNRGBA16, 1, 1, be16({0x0102, 0x0304, 0x0506, 0xFFFE})), 6, 16,
       be16({0x0102, 0x0304, 0x0506, 0xFFFE})},
      // 13107 is a fifth of 65535, so straight values are exactly five times the stored ones.
      {"premultiplied RGBA16 goes out straight",
       makeImage(PixelKind::kRGBA16, 2, 1, be16({1000, 2000, 13107, 13107, 5, 5, 5, 0})), 6, 16,
       be16({5000, 10000, 65535, 13107, 0, 0, 0, 0})},
      {"opaque RGBA16 is 16-bit truecolour", makeImage(PixelKind::kRGBA16, 1, 1, be16({1, 2, 3, 0xFFFF})), 2, 16,
       be16({1, 2, 3})},
      {"YCbCr 4:2:0", ycc420, 2, 16,
       be16({65292, 26, 0, 65292, 26, 0, 25700, 25700, 25700, 25700, 25700, 25700,  //
             65292, 26, 0, 65292, 26, 0, 25700, 25700, 25700, 25700, 25700, 25700})},
      {"YCbCr 4:2:2 odd width", ycc422, 2, 16, be16({65292, 26, 0, 65292, 26, 0, 0, 75, 65289})},
      {"CMYK with 255 as full ink",
       makeImage(PixelKind::kCMYK, 4, 1, {0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 128, 0, 0, 128}), 2, 16,
       be16({65535, 65535, 65535, 0, 65535, 65535, 0, 0, 0, 16256, 32639, 32639})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes png;
    ASSERT_TRUE(PNGImageToBytes(c.image, &png).IsOk());
    ASSERT_GE(png.size(), 8u);
    EXPECT_TRUE(std::equal(kSignature.begin(), kSignature.end(), png.begin()));
    const Decoded d = decode(png);
    EXPECT_EQ(c.image.width, d.ihdr.width);
    EXPECT_EQ(c.image.height, d.ihdr.height);
    EXPECT_EQ(c.colorType, d.ihdr.color_type);
    EXPECT_EQ(c.depth, d.ihdr.bit_depth);
    EXPECT_EQ(0, d.ihdr.interlace_method);
    EXPECT_EQ(c.wantRaw, d.raw);
    const auto types = chunkTypes(png);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ("IHDR", types.front());
    EXPECT_EQ("IEND", types.back());
    // Everything between the first and last chunk must be IDAT, so these kinds carry no palette,
    // transparency or other extra chunk.
    for (size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ("IDAT", types[i]) << i;
    // IEND is the last thing in the file.
    const Bytes iend = rawChunk("IEND", {});
    // A chunk without data is exactly 12 bytes long, so this compares the whole IEND, CRC
    // included, with the end of the file.
    EXPECT_TRUE(std::equal(iend.begin(), iend.end(), png.end() - 12));
  }
}

TEST(PNGImageToBytesTest, IndexedWritesEveryPaletteEntryAndTrimmedTransparency) {
  Image im = makeImage(PixelKind::kIndexed, 4, 1, {0, 1, 2, 3});
  // The chunk lists alpha by palette position and PNG treats entries past its end as opaque. Entry
  // 3 can therefore be dropped, but the opaque entry 0 must be written because entries 1 and 2
  // follow it.
  im.palette = {{{10, 11, 12, 255}}, {{20, 21, 22, 0}}, {{30, 31, 32, 128}}, {{40, 41, 42, 255}}};
  Bytes png;
  ASSERT_TRUE(PNGImageToBytes(im, &png).IsOk());
  EXPECT_EQ((std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}), chunkTypes(png));
  Decoded d = decode(png);
  EXPECT_EQ(3, d.ihdr.color_type);
  EXPECT_EQ(8, d.ihdr.bit_depth);
  EXPECT_EQ(im.pix, d.raw);
  ASSERT_TRUE(d.plte.has_value());
  ASSERT_EQ(4u, d.plte->n_entries);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(im.palette[k][0], d.plte->entries[k].red) << k;
    EXPECT_EQ(im.palette[k][1], d.plte->entries[k].green) << k;
    EXPECT_EQ(im.palette[k][2], d.plte->entries[k].blue) << k;
  }
  // tRNS stops at the last entry that is not fully opaque (entry 2).
  ASSERT_TRUE(d.trns.has_value());
  ASSERT_EQ(3u, d.trns->n_type3_entries);
  EXPECT_EQ(255, d.trns->type3_alpha[0]);
  EXPECT_EQ(0, d.trns->type3_alpha[1]);
  EXPECT_EQ(128, d.trns->type3_alpha[2]);

  // With every entry opaque there is no tRNS at all.
  im.palette = {{{1, 2, 3, 255}}, {{4, 5, 6, 255}}, {{7, 8, 9, 255}}, {{0, 0, 0, 255}}};
  // The buffer still holds the first file; the chunk list below also shows that it was replaced,
  // not extended.
  ASSERT_TRUE(PNGImageToBytes(im, &png).IsOk());
  EXPECT_EQ((std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}), chunkTypes(png));
  EXPECT_FALSE(decode(png).trns.has_value());
}

TEST(PNGImageToBytesTest, LargeImageRoundTrips) {
  // Enough data for several IDAT writes; a gradient so filters matter.
  const uint32_t w = 300, h = 200;
  Bytes pix(size_t{w} * h * 4);
  // The colour bytes climb by two or three from one to the next and wrap at 256; the buffer is 300
  // * 200 * 4 = 240,000 bytes.
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<uint8_t>(i * 7 / 3);
  for (size_t i = 3; i < pix.size(); i += 4) pix[i] = 255;
  // The only pixel that is not opaque is the very last one. An opacity check that stopped early
  // would drop the alpha channel, and neither the colour type nor the pixels would match.
  pix[pix.size() - 1] = 7;
  Bytes png;
  ASSERT_TRUE(PNGImageToBytes(makeImage(PixelKind::kNRGBA8, w, h, pix), &png).IsOk());
  const Decoded d = decode(png);
  EXPECT_EQ(6, d.ihdr.color_type);
  EXPECT_EQ(pix, d.raw);
}

TEST(PNGImageToBytesTest, NoisyImagesDecodeToTheSamePixels) {
  // Noise makes every row differ from the one above by every value, so the
  // row filter's wrap-around and the deflate stream are both exercised; the
  // 16-bit case compresses to over a megabyte, so it spans several IDATs.
  uint32_t state = 12345;
  // A linear congruential generator with a fixed seed, so the bytes are the same in every run.
  // Unsigned overflow is well defined and gives the modulus; the top byte is taken because the low
  // bits of such a generator repeat after short periods.
  auto noise = [&state](size_t n) {
    Bytes b(n);
    for (auto& v : b) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(state >> 24);
    }
    return b;
  };
  struct Case {
    const char* name;
    PixelKind kind;
    uint32_t w, h;
    int colorType, depth;
  };
  const Case cases[] = {
      {"RGBA 8-bit", PixelKind::kNRGBA8, 397, 263, 6, 8},
      {"grey 8-bit, one column", PixelKind::kGray8, 1, 300, 0, 8},
      {"grey 16-bit", PixelKind::kGray16, 263, 397, 0, 16},
      {"RGBA 16-bit, several IDATs", PixelKind::kNRGBA16, 400, 400, 6, 16},
      {"indexed, one row", PixelKind::kIndexed, 400, 1, 3, 8},
  };
  for (const auto& c : cases) {
    Image im = makeImage(c.kind, c.w, c.h, noise(size_t{c.w} * c.h * BytesPerPixel(c.kind)));
    // With all 256 entries present, every noise byte is a valid index.
    if (c.kind == PixelKind::kIndexed) {
      for (int k = 0; k < 256; ++k) im.palette.push_back({uint8_t(k), uint8_t(255 - k), uint8_t(k / 2), 0xff});
    }
    if (c.kind == PixelKind::kNRGBA8) im.pix[3] = 0;  // not opaque: the alpha channel stays
    // Byte 7 is the low byte of the first pixel's alpha. With it at zero the alpha cannot be
    // 0xFFFF, so the image is not opaque and the stored rows match the pixel buffer.
    if (c.kind == PixelKind::kNRGBA16) im.pix[7] = 0;
    Bytes png;
    ASSERT_TRUE(PNGImageToBytes(im, &png).IsOk()) << c.name;
    const Decoded d = decode(png);
    EXPECT_EQ(c.w, d.ihdr.width) << c.name;
    EXPECT_EQ(c.h, d.ihdr.height) << c.name;
    EXPECT_EQ(c.colorType, d.ihdr.color_type) << c.name;
    EXPECT_EQ(c.depth, d.ihdr.bit_depth) << c.name;
    EXPECT_TRUE(d.raw == im.pix) << c.name;
    const auto types = chunkTypes(png);
    EXPECT_EQ("IEND", types.back()) << c.name;
    // The samples take 400 * 400 * 8 = 1,280,000 bytes, and noise hardly compresses.
    if (c.kind == PixelKind::kNRGBA16) {
      EXPECT_GT(std::count(types.begin(), types.end(), "IDAT"), 1) << c.name;
    }
  }
}

// Rows that view the image's own pixels are filtered into a copy; rows laid
// out in their own buffer are filtered in place. Either way the image is left
// as it was and the file decodes to its samples, also when one image is
// encoded twice.
TEST(PNGImageToBytesTest, EncodingLeavesTheImageAlone) {
  uint32_t state = 99;
  auto noise = [&state](size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 23);
    return b;
  };
  for (PixelKind kind : {PixelKind::kGray8, PixelKind::kGray16, PixelKind::kIndexed, PixelKind::kNRGBA8}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Image im = makeImage(kind, 31, 17, noise(31 * 17 * BytesPerPixel(kind)));
    // Noise can hold any byte value, so the palette needs all 256 entries; their colours do not
    // matter here.
    if (kind == PixelKind::kIndexed) im.palette.assign(256, {1, 2, 3, 255});
    if (kind == PixelKind::kNRGBA8) im.pix[3] = 7;  // keeps its alpha channel, so the rows match the pixels
    // Copied before the first encoding, as the reference for both the untouched image and the
    // decoded samples.
    const Bytes before = im.pix;
    Bytes first, second;
    ASSERT_TRUE(PNGImageToBytes(im, &first).IsOk());
    EXPECT_EQ(before, im.pix);
    ASSERT_TRUE(PNGImageToBytes(im, &second).IsOk());
    EXPECT_EQ(first, second);
    EXPECT_EQ(before, decode(first).raw);
  }
}

// YCbCr rows for every subsampling, against the JFIF equations evaluated
// directly: each pixel takes the chroma sample its position falls in.
TEST(PNGImageToBytesTest, YCbCrRowsMatchTheEquationsForEverySubsampling) {
  const Subsample kinds[] = {Subsample::k444, Subsample::k422, Subsample::k420,
                             Subsample::k440, Subsample::k411, Subsample::k410};
  const uint32_t w = 13, h = 5;  // odd sizes: the last chroma sample covers fewer pixels
  uint32_t state = 7;
  auto next = [&state] { return static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24); };
  // Rounds to the nearest integer after clamping to the 16-bit range. The factor 257 used below
  // maps 8-bit values onto that range exactly, since 255 * 257 = 65535.
  auto want16 = [](double v) { return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 65535.0))); };
  for (Subsample sub : kinds) {
    SCOPED_TRACE(static_cast<int>(sub));
    Image im = makeImage(PixelKind::kYCbCr, w, h, Bytes(w * h));
    im.subsample = sub;
    for (auto& v : im.pix) v = next();
    // The chroma size is derived from the image's size and subsampling, so the planes can be sized
    // only once both are set.
    im.cb.resize(size_t{im.ChromaWidth()} * im.ChromaHeight());
    im.cr.resize(im.cb.size());
    for (auto& v : im.cb) v = next();
    for (auto& v : im.cr) v = next();
    // Recovers how many pixels share a chroma sample by dividing with rounding up: 13 pixels over
    // 7 samples give (13 + 6) / 7 = 2, and over 4 samples (13 + 3) / 4 = 4. This works for the
    // sizes chosen here but not for all: 5 pixels in groups of 4 need 2 samples and would give 3.
    // Check it again when changing w or h.
    const uint32_t hdiv = (w + im.ChromaWidth() - 1) / im.ChromaWidth();
    const uint32_t vdiv = (h + im.ChromaHeight() - 1) / im.ChromaHeight();
    Bytes want;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const double yy = im.pix[y * w + x];
        // Integer division maps a pixel to its chroma sample without interpolation: with two
        // pixels per sample, columns 4 and 5 both use sample 2.
        const size_t c = size_t{y / vdiv} * im.ChromaWidth() + x / hdiv;
        const double cb = im.cb[c] - 128.0, cr = im.cr[c] - 128.0;
        for (uint16_t v : {want16((yy + 1.402 * cr) * 257.0), want16((yy - 0.344136 * cb - 0.714136 * cr) * 257.0),
                           want16((yy + 1.772 * cb) * 257.0)}) {
          want.push_back(static_cast<uint8_t>(v >> 8));
          want.push_back(static_cast<uint8_t>(v));
        }
      }
    }
    Bytes png;
    ASSERT_TRUE(PNGImageToBytes(im, &png).IsOk());
    const Decoded d = decode(png);
    EXPECT_EQ(2, d.ihdr.color_type);
    EXPECT_EQ(16, d.ihdr.bit_depth);
    EXPECT_EQ(want, d.raw);
  }
}

TEST(PNGImageToBytesTest, RefusedImagesGiveAnErrorAndNoBytes) {
  struct Case {
    const char* name;
    Image image;
  };
  // The single cb sample is the right size for a 2x2 image at 4:2:0, so the missing cr plane is
  // the one thing wrong with it.
  Image badChroma = makeImage(PixelKind::kYCbCr, 2, 2, Bytes(4));
  badChroma.subsample = Subsample::k420;
  badChroma.cb = Bytes(1);  // cr left empty
  Image noPalette = makeImage(PixelKind::kIndexed, 1, 1, {0});
  // PNG limits a dimension to 2^31 - 1, and 0x80000000 is one more. Four NRGBA16 pixels need 4 * 8
  // = 32 bytes, so the buffer of 31 is one byte short.
  const Case cases[] = {
      {"zero width", makeImage(PixelKind::kNRGBA8, 0, 5, {})},
      {"zero height", makeImage(PixelKind::kGray8, 5, 0, {})},
      {"width past PNG's limit", makeImage(PixelKind::kGray8, 0x80000000u, 1, {})},
      {"short pixel buffer", makeImage(PixelKind::kNRGBA16, 2, 2, Bytes(31))},
      {"missing chroma plane", badChroma},
      {"indexed without palette", noPalette},
  };
  for (const auto& c : cases) {
    // Starts with some bytes in the buffer, so the test can tell that a refusal clears it and does
    // not merely leave it alone.
    Bytes png = {1, 2, 3};
    const util::Error err = PNGImageToBytes(c.image, &png);
    EXPECT_TRUE(err) << c.name;
    EXPECT_FALSE(err.Message().empty()) << c.name;
    EXPECT_TRUE(png.empty()) << c.name;
  }
}

}  // namespace
}  // namespace img
