#include "app/util/img/resample.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;

Image flat(PixelKind kind, uint32_t w, uint32_t h, const Bytes& pixel) {
  Image img;
  img.width = w;
  img.height = h;
  img.kind = kind;
  for (uint32_t i = 0; i < w * h; ++i) img.pix.insert(img.pix.end(), pixel.begin(), pixel.end());
  return img;
}

Image gray(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& f) {
  Image img = flat(PixelKind::kGray8, w, h, {0});
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.pix[y * w + x] = f(x, y);
  return img;
}

Image transpose(const Image& g) {
  return gray(g.height, g.width, [&](uint32_t x, uint32_t y) { return g.pix[x * g.width + y]; });
}

// Every kind keeps a flat colour flat and unchanged, whatever the scale;
// weights that do not sum to one, or alpha handled wrongly, show here.
TEST(ResampleTest, FlatColourStaysThatColour) {
  Image ycbcr = flat(PixelKind::kYCbCr, 37, 23, {90});
  ycbcr.subsample = Subsample::k420;
  ycbcr.cb.assign(ycbcr.ChromaWidth() * ycbcr.ChromaHeight(), 30);
  ycbcr.cr.assign(ycbcr.cb.size(), 220);
  Image indexed = flat(PixelKind::kIndexed, 37, 23, {1});
  indexed.palette = {{0, 0, 0, 255}, {10, 20, 30, 40}};

  struct Case {
    const char* name;
    Image src;
    PixelKind wantKind;
    Bytes wantPixel;
  };
  const Case cases[] = {
      {"gray8", flat(PixelKind::kGray8, 37, 23, {77}), PixelKind::kGray8, {77}},
      {"gray16", flat(PixelKind::kGray16, 37, 23, {0x12, 0x34}), PixelKind::kGray16, {0x12, 0x34}},
      {"nrgba8", flat(PixelKind::kNRGBA8, 37, 23, {200, 100, 50, 128}), PixelKind::kNRGBA8, {200, 100, 50, 128}},
      {"rgba8 premultiplied", flat(PixelKind::kRGBA8, 37, 23, {100, 50, 25, 128}), PixelKind::kNRGBA8,
       {199, 100, 50, 128}},
      {"nrgba16", flat(PixelKind::kNRGBA16, 37, 23, {1, 2, 3, 4, 5, 6, 0x80, 0}), PixelKind::kNRGBA16,
       {1, 2, 3, 4, 5, 6, 0x80, 0}},
      {"rgba16 premultiplied", flat(PixelKind::kRGBA16, 37, 23, {0x30, 0, 0, 0, 0, 0, 0x80, 0}),
       PixelKind::kNRGBA16, {0x60, 0, 0, 0, 0, 0, 0x80, 0}},
      {"cmyk", flat(PixelKind::kCMYK, 37, 23, {0, 255, 0, 0}), PixelKind::kNRGBA16,
       {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"indexed", indexed, PixelKind::kNRGBA16, {10, 10, 20, 20, 30, 30, 40, 40}},
      {"alpha", flat(PixelKind::kAlpha8, 37, 23, {51}), PixelKind::kNRGBA16, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                              51, 51}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image out = Resample(c.src, 10, 7);
    EXPECT_EQ(10u, out.width);
    EXPECT_EQ(7u, out.height);
    ASSERT_EQ(c.wantKind, out.kind);
    ASSERT_EQ(70 * c.wantPixel.size(), out.pix.size());
    for (size_t i = 0; i < out.pix.size(); i += c.wantPixel.size()) {
      ASSERT_EQ(c.wantPixel, Bytes(out.pix.begin() + i, out.pix.begin() + i + c.wantPixel.size())) << "at " << i;
    }
  }
  SCOPED_TRACE("ycbcr 4:2:0");
  const Image out = Resample(ycbcr, 10, 7);
  ASSERT_EQ(PixelKind::kYCbCr, out.kind);
  EXPECT_EQ(Subsample::k444, out.subsample);
  EXPECT_EQ(Bytes(70, 90), out.pix);
  EXPECT_EQ(Bytes(70, 30), out.cb);
  EXPECT_EQ(Bytes(70, 220), out.cr);
}

// A black-to-white step in the middle must come out as a mirror image of
// itself: a centre off by half a pixel or lopsided weights break the symmetry.
TEST(ResampleTest, StepEdgeIsSymmetric) {
  for (uint32_t srcW : {1000u, 800u, 401u, 1201u}) {
    SCOPED_TRACE(testing::Message() << srcW << " -> 400");
    const Image step = gray(srcW, 3, [&](uint32_t x, uint32_t) { return x * 2 + 1 == srcW ? 128 : (x * 2 < srcW ? 0 : 255); });
    for (const bool vertical : {false, true}) {
      const Image out = vertical ? transpose(Resample(transpose(step), 1, 400)) : Resample(step, 400, 1);
      ASSERT_EQ(400u, out.pix.size());
      EXPECT_EQ(0, out.pix[0]);
      EXPECT_EQ(255, out.pix[399]);
      EXPECT_GT(out.pix[200], 0);  // the edge is smoothed, not copied
      EXPECT_LT(out.pix[199], 255);
      for (int x = 0; x < 200; ++x) EXPECT_NEAR(255, out.pix[x] + out.pix[399 - x], 1) << "x=" << x;
    }
  }
}

// Fully transparent pixels carry no colour into their opaque neighbours.
TEST(ResampleTest, TransparentPixelsLendNoColour) {
  Image img = flat(PixelKind::kNRGBA8, 100, 2, {255, 0, 0, 0});
  for (size_t i = 0; i < img.pix.size(); i += 4)
    if ((i / 4) % 100 >= 50) img.pix[i] = 0, img.pix[i + 2] = 255, img.pix[i + 3] = 255;
  const Image out = Resample(img, 40, 1);
  int seen = 0;
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    if (out.pix[i + 3] == 0) continue;
    ++seen;
    EXPECT_EQ(0, out.pix[i]) << "pixel " << i / 4;
    EXPECT_EQ(255, out.pix[i + 2]) << "pixel " << i / 4;
  }
  EXPECT_GT(seen, 20);
}

// The vertical pass keeps only a window of rows; it must give what the
// horizontal pass, which sees whole rows, gives on the transposed image, and
// the size of the batches rows arrive in must not matter.
TEST(ResampleTest, RowWindowMatchesWholeImage) {
  const Image tall = gray(37, 2000, [](uint32_t x, uint32_t y) { return (x * 7 + y * y / 3 + (y / 100) * 40) & 0xFF; });
  const Image byRows = Resample(tall, 9, 333);
  const Image byCols = transpose(Resample(transpose(tall), 333, 9));
  ASSERT_EQ(byCols.pix.size(), byRows.pix.size());
  for (size_t i = 0; i < byRows.pix.size(); ++i) ASSERT_NEAR(byCols.pix[i], byRows.pix[i], 1) << "at " << i;

  RowResampler r(37, 2000, RowFormat::kGray8, 9, 333, PixelKind::kGray8);
  for (uint32_t y = 0, n = 1; y < 2000; y += n, n = n % 97 + 1) {
    n = std::min(n, 2000 - y);
    r.AddRows(&tall.pix[y * 37], 37, n);
  }
  EXPECT_EQ(2000u, r.RowsAdded());
  EXPECT_EQ(byRows.pix, r.Finish().pix);
}

// Rows handed over through a RowPipeline, in batches of any size and with the
// caller overwriting its buffer right after each hand-over, resample exactly
// as when added directly: the worker never reads a buffer being refilled.
TEST(ResampleTest, PipelineMatchesDirectRows) {
  const uint32_t w = 53, h = 1500;
  Image src = flat(PixelKind::kNRGBA8, w, h, {0, 0, 0, 0});
  for (size_t i = 0; i < src.pix.size(); ++i) src.pix[i] = static_cast<uint8_t>(i * 31 / 7 + (i >> 9));
  const Image want = Resample(src, 17, 401);
  const size_t stride = size_t{w} * 4;
  for (uint32_t batch : {1u, 7u, 64u, 2000u}) {
    SCOPED_TRACE(batch);
    RowResampler r(w, h, RowFormat::kNRGBA8, 17, 401, PixelKind::kNRGBA8);
    {
      RowPipeline pipe(&r, stride, batch);
      for (uint32_t y = 0; y < h;) {
        const uint32_t n = std::min(batch, h - y);
        for (uint32_t i = 0; i < n; ++i) std::copy_n(&src.pix[(y + i) * stride], stride, pipe.Row(i));
        pipe.Submit(n);
        y += n;
        // Scribble over the buffer now being filled: it must not be the one in flight.
        for (uint32_t i = 0; i < std::min(batch, h); ++i) std::fill_n(pipe.Row(i), stride, 0xA5);
      }
      pipe.Wait();
      EXPECT_EQ(h, r.RowsAdded());
    }
    EXPECT_EQ(want.pix, r.Finish().pix);
  }
}

// Opaque 16-bit truecolour rows, as a PNG stores them (big-endian, no alpha),
// resample like the same pixels given with an opaque alpha channel, to within
// one 16-bit step of float rounding; a swapped byte or channel is far off.
TEST(ResampleTest, ThreeChannel16BitRowsMatchOpaqueRGBA16) {
  const uint32_t w = 301, h = 97;
  Bytes three, four;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint16_t rgb[3] = {static_cast<uint16_t>(x * 217 + y * 31), static_cast<uint16_t>(y * 677 ^ x),
                               static_cast<uint16_t>((x * y * 13) & 0xFFFF)};
      for (uint16_t v : rgb) {
        for (Bytes* b : {&three, &four}) {
          b->push_back(static_cast<uint8_t>(v >> 8));
          b->push_back(static_cast<uint8_t>(v));
        }
      }
      four.push_back(0xFF);
      four.push_back(0xFF);
    }
  }
  RowResampler r3(w, h, RowFormat::kThree16, 40, 13, PixelKind::kNRGBA16);
  r3.AddRows(three.data(), size_t{w} * 6, h);
  RowResampler r4(w, h, RowFormat::kNRGBA16, 40, 13, PixelKind::kNRGBA16);
  r4.AddRows(four.data(), size_t{w} * 8, h);
  const Bytes a = r3.Finish().pix, b = r4.Finish().pix;
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); i += 2) {
    const int va = a[i] << 8 | a[i + 1], vb = b[i] << 8 | b[i + 1];
    ASSERT_NEAR(vb, va, 1) << "at sample " << i / 2;
  }
}

}  // namespace
}  // namespace img
