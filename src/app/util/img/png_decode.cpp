#include "app/util/img/png_decode.h"

#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "app/util/img/resample.h"

namespace img {
namespace {

// Rows decoded between hand-overs to the resampler.
constexpr uint32_t kBatchRows = 64;

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

util::Error spngError(int code) { return util::Error(fmt::format("png: {}", spng_strerror(code))); }

// Deflate turns one byte into at most about 1032.
constexpr uint64_t kMaxInflateRatio = 1032;

// Bytes of `f` from its current position on, or -1 when it cannot seek.
int64_t remainingBytes(std::FILE* f) {
  const long at = std::ftell(f);
  if (at < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (std::fseek(f, at, SEEK_SET) != 0 || end < at) return -1;
  return end - at;
}

// Returns an error iff `fileBytes` cannot hold, compressed, the pixels the
// header declares. The pixel cap still allows gigabytes; a file that cannot
// fill them must not get them (an interlaced image is decoded whole).
util::Error checkDataCanFill(int64_t fileBytes, const spng_ihdr& h) {
  if (fileBytes < 0) return util::Error();
  int channels = 1;
  switch (h.color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR: channels = 3; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: channels = 4; break;
    default: break;
  }
  const uint64_t pixelBytes = (uint64_t{h.width} * h.height * channels * h.bit_depth + 7) / 8;
  if (pixelBytes <= static_cast<uint64_t>(fileBytes) * kMaxInflateRatio) return util::Error();
  return util::Error(fmt::format("png: {} bytes cannot hold a {} x {} image", fileBytes, h.width, h.height));
}

// How one colour type and depth is decoded: the kind of the whole image, the
// libspng output format, and the row layout the resampler reads.
struct Plan {
  PixelKind kind;
  int fmt;
  RowFormat rows;
  size_t rowBytes;  // bytes libspng writes per row in `fmt`
};

// Rows streamed into the resampler are read as the file stores them wherever
// the resampler takes that layout, so libspng only inflates and unfilters:
// truecolour gets no made-up alpha, and 16-bit samples stay big-endian.
Plan streamingPlan(Plan p, const spng_ihdr& h) {
  const size_t w = h.width;
  const bool wide = h.bit_depth == 16;
  switch (h.color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return wide ? Plan{p.kind, SPNG_FMT_RAW, RowFormat::kThree16, w * 6}
                  : Plan{p.kind, SPNG_FMT_RAW, RowFormat::kThree8, w * 3};
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return wide ? Plan{p.kind, SPNG_FMT_RAW, RowFormat::kNRGBA16, w * 8}
                  : Plan{p.kind, SPNG_FMT_RAW, RowFormat::kNRGBA8, w * 4};
    default:
      return p;
  }
}

Plan planFor(const spng_ihdr& h) {
  const size_t w = h.width;
  switch (h.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (h.bit_depth == 16) return {PixelKind::kGray16, SPNG_FMT_RAW, RowFormat::kGray16, w * 2};
      return {PixelKind::kGray8, SPNG_FMT_G8, RowFormat::kGray8, w};
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (h.bit_depth == 16) return {PixelKind::kRGBA16, SPNG_FMT_RGBA16, RowFormat::kNRGBA16Host, w * 8};
      return {PixelKind::kRGBA8, SPNG_FMT_RGBA8, RowFormat::kRGBA8, w * 4};
    case SPNG_COLOR_TYPE_INDEXED:
      // Raw indexes, packed when the depth is below 8; unpacked by hand.
      return {PixelKind::kIndexed, SPNG_FMT_RAW, RowFormat::kIndex8, (w * h.bit_depth + 7) / 8};
    default:  // greyscale or truecolour with alpha
      if (h.bit_depth == 16) return {PixelKind::kNRGBA16, SPNG_FMT_RGBA16, RowFormat::kNRGBA16Host, w * 8};
      return {PixelKind::kNRGBA8, SPNG_FMT_RGBA8, RowFormat::kNRGBA8, w * 4};
  }
}

// Spreads packed indexes of `depth` bits into one byte each; in place is fine
// because the packed data never runs ahead of the unpacked data read backwards.
void unpackIndexes(uint8_t* row, uint32_t width, uint8_t depth) {
  if (depth == 8) return;
  const uint32_t perByte = 8 / depth, mask = (1u << depth) - 1;
  for (uint32_t x = width; x-- > 0;) {
    const uint32_t shift = 8 - depth * (x % perByte + 1);
    row[x] = static_cast<uint8_t>((row[x / perByte] >> shift) & mask);
  }
}

util::Error readPalette(spng_ctx* ctx, std::vector<std::array<uint8_t, 4>>* palette) {
  spng_plte plte{};
  if (int rc = spng_get_plte(ctx, &plte)) return spngError(rc);
  spng_trns trns{};
  const bool haveTrns = spng_get_trns(ctx, &trns) == 0;
  palette->resize(plte.n_entries);
  for (uint32_t i = 0; i < plte.n_entries; ++i) {
    const uint8_t a = haveTrns && i < trns.n_type3_entries ? trns.type3_alpha[i] : 255;
    (*palette)[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue, a};
  }
  return util::Error();
}

// libspng hands 16-bit samples over in host order; the Image holds them big-endian.
void toBigEndian16(std::vector<uint8_t>* pix) {
  for (size_t i = 0; i + 1 < pix->size(); i += 2) {
    uint16_t v;
    std::memcpy(&v, &(*pix)[i], 2);
    (*pix)[i] = static_cast<uint8_t>(v >> 8);
    (*pix)[i + 1] = static_cast<uint8_t>(v);
  }
}

}  // namespace

util::Error DecodePNG(std::FILE* f, const TargetSize& target, Image* out) {
  const int64_t fileBytes = remainingBytes(f);
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return util::Error("png: out of memory");
  if (int rc = spng_set_png_file(ctx.get(), f)) return spngError(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return spngError(rc);
  if (auto err = CheckPixelCap("png", ihdr.width, ihdr.height)) return err;
  if (auto err = checkDataCanFill(fileBytes, ihdr)) return err;

  const Plan plan = planFor(ihdr);
  std::vector<std::array<uint8_t, 4>> palette;
  if (plan.kind == PixelKind::kIndexed) {
    if (auto err = readPalette(ctx.get(), &palette)) return err;
  }
  const uint32_t w = ihdr.width, h = ihdr.height;
  uint32_t dstW = w, dstH = h;
  const bool shrink = target && target(w, h, &dstW, &dstH);
  const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;

  Image img;
  img.width = w;
  img.height = h;
  img.kind = plan.kind;
  if (!shrink || interlaced) {
    // The whole image: as decoded, or as the source of a resample when the
    // passes of an interlaced file make row-by-row decoding impossible.
    size_t len = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), plan.fmt, &len)) return spngError(rc);
    std::vector<uint8_t> raw(len);
    if (int rc = spng_decode_image(ctx.get(), raw.data(), len, plan.fmt, 0)) return spngError(rc);
    if (int rc = spng_decode_chunks(ctx.get())) return spngError(rc);
    if (plan.kind == PixelKind::kIndexed) {
      if (plan.rowBytes == w) {
        img.pix = std::move(raw);
      } else {
        img.pix.resize(size_t{w} * h);
        for (uint32_t y = 0; y < h; ++y) {
          uint8_t* row = &img.pix[size_t{y} * w];
          std::memcpy(row, &raw[y * plan.rowBytes], plan.rowBytes);
          unpackIndexes(row, w, ihdr.bit_depth);
        }
      }
      // An index past the palette's end is not an error; it shows as opaque
      // black, and the palette grows so the image stays encodable.
      const uint8_t maxIndex = *std::max_element(img.pix.begin(), img.pix.end());
      if (maxIndex >= palette.size()) palette.resize(size_t{maxIndex} + 1, {0, 0, 0, 255});
      img.palette = std::move(palette);
    } else {
      img.pix = std::move(raw);
      if (plan.fmt == SPNG_FMT_RGBA16) toBigEndian16(&img.pix);
    }
    if (shrink) img = Resample(img, dstW, dstH);
    *out = std::move(img);
    return util::Error();
  }

  const Plan stream = streamingPlan(plan, ihdr);
  RowResampler resampler(w, h, stream.rows, dstW, dstH, ResampledKind(plan.kind), palette);
  if (int rc = spng_decode_image(ctx.get(), nullptr, 0, stream.fmt, SPNG_DECODE_PROGRESSIVE)) return spngError(rc);
  const size_t stride = std::max<size_t>(stream.rowBytes, plan.kind == PixelKind::kIndexed ? w : 0);
  RowPipeline pipe(&resampler, stride, kBatchRows);
  uint32_t inBatch = 0;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = pipe.Row(inBatch);
    const int rc = spng_decode_row(ctx.get(), row, stream.rowBytes);
    if (rc != 0 && !(rc == SPNG_EOI && y + 1 == h)) return spngError(rc);
    if (plan.kind == PixelKind::kIndexed) unpackIndexes(row, w, ihdr.bit_depth);
    if (++inBatch == kBatchRows || y + 1 == h) {
      pipe.Submit(inBatch);
      inBatch = 0;
    }
  }
  pipe.Wait();
  if (int rc = spng_decode_chunks(ctx.get())) return spngError(rc);
  *out = resampler.Finish();
  return util::Error();
}

}  // namespace img
