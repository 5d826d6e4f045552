#include "app/util/img/png_encode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <libdeflate.h>
#include <spng.h>

namespace img {
namespace {

// libdeflate's level 6 for 8-bit rows: output about the size of zlib's level
// 6 (a little smaller), in well under half the time on photo thumbnails.
// 16-bit rows get level 4: their low bytes are close to noise, so the longer
// match search of the higher levels finds next to nothing more; on the
// bench/thumbnail outputs level 4 came within 1% of level 6's size (smaller
// for two of three) in 60-75% of its time, where on 8-bit rows it cost 4-5%.
constexpr int kDeflateLevel8 = 6;
constexpr int kDeflateLevel16 = 4;
// The most image data one IDAT chunk carries.
constexpr size_t kMaxIDAT = size_t{1} << 20;
constexpr uint32_t kMaxPNGDimension = 0x7fffffff;  // PNG's limit for width and height

struct CtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<spng_ctx, CtxDeleter>;

util::Error spngError(int err) { return util::Error(fmt::format("png: {}", spng_strerror(err))); }

uint16_t loadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void storeBE32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Straight-alpha value of a premultiplied sample, rounded; alpha 0 gives 0.
uint32_t unpremultiply(uint32_t c, uint32_t a, uint32_t max) {
  if (a == 0) return 0;
  if (a == max) return c;
  return std::min<uint32_t>(max, static_cast<uint32_t>((uint64_t{c} * max + a / 2) / a));
}

// Checks that the pixel buffers hold exactly what the size and kind call for.
util::Error checkBuffers(const Image& im) {
  const uint64_t pixels = uint64_t{im.width} * im.height;
  auto mismatch = [](const char* what, size_t have, uint64_t want) {
    return util::Error(fmt::format("image: {} holds {} bytes, want {}", what, have, want));
  };
  const uint64_t wantPix = pixels * BytesPerPixel(im.kind);
  if (im.pix.size() != wantPix) return mismatch("pix", im.pix.size(), wantPix);
  if (im.kind == PixelKind::kYCbCr) {
    const uint64_t wantChroma = uint64_t{im.ChromaWidth()} * im.ChromaHeight();
    if (im.cb.size() != wantChroma) return mismatch("cb", im.cb.size(), wantChroma);
    if (im.cr.size() != wantChroma) return mismatch("cr", im.cr.size(), wantChroma);
  }
  if (im.kind == PixelKind::kIndexed && (im.palette.empty() || im.palette.size() > 256)) {
    return util::Error(fmt::format("image: palette of {} entries", im.palette.size()));
  }
  return util::Error();
}

bool isOpaque(const Image& im) {
  const size_t n = size_t{im.width} * im.height;
  const uint8_t* p = im.pix.data();
  switch (im.kind) {
    case PixelKind::kRGBA8:
    case PixelKind::kNRGBA8:
      for (size_t i = 0; i < n; ++i)
        if (p[i * 4 + 3] != 0xff) return false;
      return true;
    case PixelKind::kAlpha8:
      return std::all_of(p, p + n, [](uint8_t a) { return a == 0xff; });
    case PixelKind::kRGBA16:
    case PixelKind::kNRGBA16:
      for (size_t i = 0; i < n; ++i)
        if (p[i * 8 + 6] != 0xff || p[i * 8 + 7] != 0xff) return false;
      return true;
    default:
      return true;  // YCbCr and CMYK carry no alpha
  }
}

// Straight-alpha 8-bit RGBA of pixel i of an 8-bit kind.
std::array<uint8_t, 4> pixel8(const Image& im, size_t i) {
  const uint8_t* p = im.pix.data();
  switch (im.kind) {
    case PixelKind::kAlpha8: {
      // An alpha mask is premultiplied white.
      const uint8_t a = p[i];
      return a == 0 ? std::array<uint8_t, 4>{0, 0, 0, 0} : std::array<uint8_t, 4>{0xff, 0xff, 0xff, a};
    }
    case PixelKind::kRGBA8: {
      const uint8_t* q = p + i * 4;
      const uint32_t a = q[3];
      return {static_cast<uint8_t>(unpremultiply(q[0], a, 0xff)), static_cast<uint8_t>(unpremultiply(q[1], a, 0xff)),
              static_cast<uint8_t>(unpremultiply(q[2], a, 0xff)), q[3]};
    }
    default: {  // kNRGBA8
      const uint8_t* q = p + i * 4;
      return {q[0], q[1], q[2], q[3]};
    }
  }
}

// Chroma divisors of a subsampling: (horizontal, vertical).
std::pair<uint32_t, uint32_t> chromaDivisors(Subsample s) {
  switch (s) {
    case Subsample::k422: return {2, 1};
    case Subsample::k420: return {2, 2};
    case Subsample::k440: return {1, 2};
    case Subsample::k411: return {4, 1};
    case Subsample::k410: return {4, 2};
    default: return {1, 1};
  }
}

// Straight-alpha 16-bit RGBA of pixel (x, y) of a 16-bit or CMYK kind.
std::array<uint16_t, 4> pixel16(const Image& im, uint32_t x, uint32_t y) {
  const size_t i = size_t{y} * im.width + x;
  const uint8_t* p = im.pix.data();
  switch (im.kind) {
    case PixelKind::kCMYK: {
      // 255 is full ink: each channel is (255-c)(255-k)/255, scaled to 16 bits
      // (×257), computed in one step and rounded.
      const uint8_t* q = p + i * 4;
      const uint32_t w = 255u - q[3];
      auto chan = [w](uint8_t ink) { return static_cast<uint16_t>(((255u - ink) * w * 257u + 127u) / 255u); };
      return {chan(q[0]), chan(q[1]), chan(q[2]), 0xffff};
    }
    case PixelKind::kRGBA16: {
      const uint8_t* q = p + i * 8;
      const uint32_t a = loadBE16(q + 6);
      return {static_cast<uint16_t>(unpremultiply(loadBE16(q), a, 0xffff)),
              static_cast<uint16_t>(unpremultiply(loadBE16(q + 2), a, 0xffff)),
              static_cast<uint16_t>(unpremultiply(loadBE16(q + 4), a, 0xffff)), static_cast<uint16_t>(a)};
    }
    default: {  // kNRGBA16
      const uint8_t* q = p + i * 8;
      return {loadBE16(q), loadBE16(q + 2), loadBE16(q + 4), loadBE16(q + 6)};
    }
  }
}

void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Rounds to the nearest 16-bit value, halves up. Over every (Y, Cb, Cr) the
// JFIF equations below can produce, it agrees with lround, which cost a
// library call a sample.
inline uint16_t round16(double v) {
  v = std::min(std::max(v, 0.0), 65535.0);
  return static_cast<uint16_t>(static_cast<int32_t>(v + 0.5));
}

// 16-bit RGB rows of a YCbCr image. JFIF full-range equations in floating
// point, so the 16-bit result keeps the precision an 8-bit intermediate would
// throw away. Photo thumbnails take this path.
void ycbcrRows(const Image& image, PNGRows* rows) {
  const auto [hdiv, vdiv] = chromaDivisors(image.subsample);
  const int hshift = std::countr_zero(hdiv);  // the divisors are powers of two; a shift, not a division a pixel
  for (uint32_t y = 0; y < image.height; ++y) {
    uint8_t* dst = rows->MutableRow(y);
    const uint8_t* luma = image.pix.data() + size_t{y} * image.width;
    const uint8_t* cbRow = image.cb.data() + size_t{y / vdiv} * image.ChromaWidth();
    const uint8_t* crRow = image.cr.data() + size_t{y / vdiv} * image.ChromaWidth();
    for (uint32_t x = 0; x < image.width; ++x, dst += 6) {
      const double yy = luma[x];
      const double cb = static_cast<double>(cbRow[x >> hshift]) - 128.0;
      const double cr = static_cast<double>(crRow[x >> hshift]) - 128.0;
      store16(dst, round16((yy + 1.402 * cr) * 257.0));
      store16(dst + 2, round16((yy - 0.344136 * cb - 0.714136 * cr) * 257.0));
      store16(dst + 4, round16((yy + 1.772 * cb) * 257.0));
    }
  }
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread and level, kept: making one allocates and clears
// its tables, which costs about as much as compressing a small thumbnail.
libdeflate_compressor* threadCompressor(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> eight(
      libdeflate_alloc_compressor(kDeflateLevel8));
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> sixteen(
      libdeflate_alloc_compressor(kDeflateLevel16));
  return level == kDeflateLevel16 ? sixteen.get() : eight.get();
}

void appendChunk(std::vector<uint8_t>* out, const char (&type)[5], const uint8_t* data, size_t size) {
  const size_t at = out->size();
  out->resize(at + 12 + size);
  uint8_t* p = out->data() + at;
  storeBE32(static_cast<uint32_t>(size), p);
  std::memcpy(p + 4, type, 4);
  if (size > 0) std::memcpy(p + 8, data, size);
  storeBE32(static_cast<uint32_t>(libdeflate_crc32(0, p + 4, size + 4)), p + 8 + size);
}

}  // namespace

util::Error PreparePNGRows(const Image& image, PNGRows* out) {
  CtxPtr ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return util::Error("png: out of memory");
  // The encoder context only checks what the file will declare; the file
  // itself is written by CompressPNGRows with libdeflate.

  const bool eightBit = image.kind == PixelKind::kRGBA8 || image.kind == PixelKind::kNRGBA8 ||
                        image.kind == PixelKind::kAlpha8 || image.kind == PixelKind::kIndexed ||
                        image.kind == PixelKind::kGray8;
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = eightBit ? 8 : 16;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;

  // Let the encoder judge sizes PNG cannot hold before the pixel buffers are
  // examined, so that such an image reports the encoder's own error.
  if (image.width == 0 || image.height == 0 || image.width > kMaxPNGDimension ||
      image.height > kMaxPNGDimension) {
    if (int err = spng_set_ihdr(ctx.get(), &ihdr)) return spngError(err);
  }
  if (util::Error err = checkBuffers(image)) return err;

  PNGRows r;
  r.width = image.width;
  r.height = image.height;
  switch (image.kind) {
    case PixelKind::kIndexed:
      ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
      break;
    case PixelKind::kGray8:
    case PixelKind::kGray16:  // already big-endian
      ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
      break;
    default:
      ihdr.color_type = isOpaque(image) ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
      break;
  }
  const size_t channels = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                          : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR     ? 3
                                                                             : 1;
  r.rowBytes = size_t{image.width} * channels * (ihdr.bit_depth / 8);
  if (channels == 1) {
    r.View(image.pix.data());  // indexes and grey samples are stored as the file has them
  } else {
    r.Own();
    if (image.kind == PixelKind::kYCbCr) {
      ycbcrRows(image, &r);
    } else {
      for (uint32_t y = 0; y < image.height; ++y) {
        uint8_t* dst = r.MutableRow(y);
        for (uint32_t x = 0; x < image.width; ++x) {
          if (eightBit) {
            const auto px = pixel8(image, size_t{y} * image.width + x);
            std::memcpy(dst, px.data(), channels);
            dst += channels;
          } else {
            const auto px = pixel16(image, x, y);
            for (size_t c = 0; c < channels; ++c, dst += 2) store16(dst, px[c]);
          }
        }
      }
    }
  }

  // The header, palette and transparency pass the same checks as in any
  // PNG encoder before the file is written.
  if (int err = spng_set_ihdr(ctx.get(), &ihdr)) return spngError(err);
  if (image.kind == PixelKind::kIndexed) {
    spng_plte plte{};
    spng_trns trns{};
    plte.n_entries = static_cast<uint32_t>(image.palette.size());
    for (size_t k = 0; k < image.palette.size(); ++k) {
      const auto& [red, green, blue, alpha] = image.palette[k];
      plte.entries[k] = spng_plte_entry{red, green, blue, 0xff};
      trns.type3_alpha[k] = alpha;
      if (alpha != 0xff) trns.n_type3_entries = static_cast<uint32_t>(k + 1);
    }
    if (int err = spng_set_plte(ctx.get(), &plte)) return spngError(err);
    if (trns.n_type3_entries > 0) {
      if (int err = spng_set_trns(ctx.get(), &trns)) return spngError(err);
    }
    r.palette = image.palette;
  }
  r.bitDepth = ihdr.bit_depth;
  r.colorType = ihdr.color_type;
  *out = std::move(r);
  return util::Error();
}

void PNGRows::View(const uint8_t* pixels) {
  owned_.reset();
  first_ = pixels;
  stride_ = rowBytes;
}

void PNGRows::Own() {
  stride_ = rowBytes + 1;
  // Left uninitialised: every byte is written before it is read, and clearing
  // a buffer this size first cost about as much as filling it.
  owned_.reset(new uint8_t[height * stride_]);
  first_ = owned_.get() + 1;
}

// Every row gets the "up" filter: one fixed filter costs nothing to choose,
// and on photographs it gave smaller files than choosing per row (measured
// with bench/thumbnail).
util::Error CompressPNGRows(PNGRows&& r, std::vector<uint8_t>* out) {
  out->clear();
  const size_t height = r.height, rowBytes = r.rowBytes, stride = rowBytes + 1, streamBytes = height * stride;
  std::unique_ptr<uint8_t[]> copy;  // the filtered rows of viewed pixels
  uint8_t* stream = nullptr;
  if (r.Owned()) {
    // In place, bottom row first, so each row still sees the unfiltered row above.
    stream = r.Buffer();
    for (size_t y = height; y-- > 0;) {
      uint8_t* row = stream + y * stride;
      row[0] = 2;  // up
      if (y == 0) break;
      const uint8_t* above = row - stride + 1;
      for (size_t i = 0; i < rowBytes; ++i) row[1 + i] = static_cast<uint8_t>(row[1 + i] - above[i]);
    }
  } else {
    copy.reset(new uint8_t[streamBytes]);  // every byte written below
    stream = copy.get();
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = stream + y * stride;
      const uint8_t* cur = r.Row(y);
      row[0] = 2;  // up
      if (y == 0) {
        std::memcpy(row + 1, cur, rowBytes);
      } else {
        const uint8_t* above = r.Row(y - 1);
        for (size_t i = 0; i < rowBytes; ++i) row[1 + i] = static_cast<uint8_t>(cur[i] - above[i]);
      }
    }
  }
  libdeflate_compressor* c = threadCompressor(r.bitDepth == 16 ? kDeflateLevel16 : kDeflateLevel8);
  if (c == nullptr) return util::Error("png: out of memory");
  // Uninitialised, so only the pages the compressor writes are ever touched.
  const size_t bound = libdeflate_zlib_compress_bound(c, streamBytes);
  std::unique_ptr<uint8_t[]> z(new uint8_t[bound]);
  const size_t zSize = libdeflate_zlib_compress(c, stream, streamBytes, z.get(), bound);
  if (zSize == 0) return util::Error("png: compression failed");
  copy.reset();
  // The rows are done with; their buffer goes before the file's grows.
  const uint32_t width = r.width;
  const uint8_t bitDepth = r.bitDepth, colorType = r.colorType;
  const std::vector<std::array<uint8_t, 4>> palette = std::move(r.palette);
  r = PNGRows();

  const bool indexed = colorType == SPNG_COLOR_TYPE_INDEXED;
  out->reserve(8 + 25 + (indexed ? 12 + 3 * 256 + 12 + 256 : 0) + zSize + 12 * (zSize / kMaxIDAT + 1) + 12);
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out->insert(out->end(), kSignature, kSignature + 8);
  uint8_t head[13];
  storeBE32(width, head);
  storeBE32(static_cast<uint32_t>(height), head + 4);
  head[8] = bitDepth;
  head[9] = colorType;
  head[10] = head[11] = head[12] = 0;  // deflate, adaptive filtering, not interlaced
  appendChunk(out, "IHDR", head, sizeof head);
  if (indexed) {
    uint8_t entries[3 * 256];
    uint8_t alphas[256];
    size_t withAlpha = 0;  // tRNS stops at the last entry that is not opaque
    const size_t count = std::min<size_t>(palette.size(), 256);
    for (size_t k = 0; k < count; ++k) {
      std::memcpy(&entries[3 * k], palette[k].data(), 3);
      alphas[k] = palette[k][3];
      if (alphas[k] != 0xff) withAlpha = k + 1;
    }
    appendChunk(out, "PLTE", entries, 3 * count);
    if (withAlpha > 0) appendChunk(out, "tRNS", alphas, withAlpha);
  }
  for (size_t pos = 0; pos < zSize; pos += kMaxIDAT) {
    appendChunk(out, "IDAT", z.get() + pos, std::min(kMaxIDAT, zSize - pos));
  }
  appendChunk(out, "IEND", nullptr, 0);
  return util::Error();
}

util::Error PNGImageToBytes(const Image& image, std::vector<uint8_t>* out) {
  out->clear();
  PNGRows rows;
  if (util::Error err = PreparePNGRows(image, &rows)) return err;
  return CompressPNGRows(std::move(rows), out);
}

}  // namespace img
