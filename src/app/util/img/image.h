// The decoded image shared by the decoders, the resampler and the PNG encoder.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace img {

/// How the pixels of an Image are stored.
enum class PixelKind {
  kIndexed,   // 1 byte per pixel: index into `palette`
  kGray8,     // 1 byte per pixel
  kGray16,    // 2 bytes per pixel, big-endian
  kRGBA8,     // 4 bytes per pixel, premultiplied alpha
  kNRGBA8,    // 4 bytes per pixel, straight (not premultiplied) alpha
  kRGBA16,    // 8 bytes per pixel, big-endian samples, premultiplied alpha
  kNRGBA16,   // 8 bytes per pixel, big-endian samples, straight alpha
  kYCbCr,     // planar: `pix` is the Y plane, `cb`/`cr` the chroma planes (JFIF, full range)
  kCMYK,      // 4 bytes per pixel: C, M, Y, K with 255 = full ink (not Adobe-inverted)
  kAlpha8,    // 1 byte per pixel: alpha only (an opaque-white-premultiplied mask)
};

/// Chroma subsampling of a kYCbCr image (horizontal x vertical factors).
enum class Subsample {
  k444,  // chroma at full resolution
  k422,  // half width
  k420,  // half width, half height
  k440,  // half height
  k411,  // quarter width
  k410,  // quarter width, half height
};

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelKind kind = PixelKind::kNRGBA8;

  /// Pixels row by row with no padding (stride = width × bytes per pixel);
  /// for kYCbCr the Y plane (stride = width).
  std::vector<uint8_t> pix;

  /// kIndexed only: straight-alpha R, G, B, A per entry (at most 256).
  std::vector<std::array<uint8_t, 4>> palette;

  /// kYCbCr only: chroma planes of ChromaWidth() × ChromaHeight() samples each.
  Subsample subsample = Subsample::k444;
  std::vector<uint8_t> cb;
  std::vector<uint8_t> cr;

  /// Chroma plane size for the subsampling (rounded up, as JPEG does).
  uint32_t ChromaWidth() const {
    switch (subsample) {
      case Subsample::k422:
      case Subsample::k420: return (width + 1) / 2;
      case Subsample::k411:
      case Subsample::k410: return (width + 3) / 4;
      default: return width;
    }
  }
  uint32_t ChromaHeight() const {
    switch (subsample) {
      case Subsample::k420:
      case Subsample::k440:
      case Subsample::k410: return (height + 1) / 2;
      default: return height;
    }
  }
};

/// Bytes per pixel of `pix` for every kind but kYCbCr (1 there: the Y plane).
inline uint32_t BytesPerPixel(PixelKind kind) {
  switch (kind) {
    case PixelKind::kGray16: return 2;
    case PixelKind::kRGBA8:
    case PixelKind::kNRGBA8:
    case PixelKind::kCMYK: return 4;
    case PixelKind::kRGBA16:
    case PixelKind::kNRGBA16: return 8;
    default: return 1;
  }
}

}  // namespace img
