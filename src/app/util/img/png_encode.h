// PNG encoding of decoded images, in two steps: laying the pixels out as a
// PNG file stores them (PreparePNGRows), then filtering, deflating and
// wrapping those rows in chunks (CompressPNGRows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/util/error.h"
#include "app/util/img/image.h"

namespace img {

/// Encodes `image` as a complete PNG file (signature, IHDR, PLTE and tRNS for
/// indexed images, IDAT, IEND; nothing else), every row filtered "up",
/// deflated (level 6 for 8-bit samples, 4 for 16-bit), not interlaced.
/// Colour type and depth by pixel kind:
///   kIndexed                        -> 3, depth 8 (tRNS only up to the last non-opaque entry)
///   kGray8 / kGray16                -> 0, depth 8 / 16
///   kRGBA8, kNRGBA8, kAlpha8        -> 2 when every pixel is opaque, else 6; depth 8
///   kRGBA16, kNRGBA16, kYCbCr, kCMYK -> 2 when every pixel is opaque, else 6; depth 16
/// Premultiplied pixels are written with straight alpha.
/// On success stores the bytes in *out. On failure (the encoder refuses the
/// image, e.g. a zero width, or the pixel buffers do not fit the size) returns
/// the error and leaves *out empty.
[[nodiscard]] util::Error PNGImageToBytes(const Image& image, std::vector<uint8_t>* out);

/// An image as the rows of a PNG file: the header fields, the palette of an
/// indexed image, and `height` rows of `rowBytes` bytes each, unfiltered, with
/// 16-bit samples big-endian. The rows are either a view of the image's own
/// pixels, where those are already in file layout, or a buffer of their own
/// laid out as the deflated stream will be: each row preceded by one spare
/// byte for its filter type, so that compression filters in place.
struct PNGRows {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 8;
  uint8_t colorType = 0;  // 0 grey, 2 truecolour, 3 indexed, 6 truecolour with alpha
  /// Colour type 3 only: straight R, G, B, A per entry; the alphas become tRNS.
  std::vector<std::array<uint8_t, 4>> palette;
  size_t rowBytes = 0;

  /// Row y, rowBytes bytes.
  const uint8_t* Row(uint32_t y) const { return first_ + size_t{y} * stride_; }
  /// True iff the rows live in a buffer of their own, with a spare byte before each.
  bool Owned() const { return owned_ != nullptr; }

  /// Views `pixels`, height × rowBytes bytes, which must outlive this object.
  void View(const uint8_t* pixels);
  /// Makes an uninitialised buffer of its own for the rows, to be filled in
  /// through MutableRow. REQUIRES: height and rowBytes set.
  void Own();
  /// Row y of the owned buffer. REQUIRES: Owned().
  uint8_t* MutableRow(uint32_t y) { return owned_.get() + 1 + size_t{y} * stride_; }
  /// The owned buffer: height × (rowBytes + 1) bytes. REQUIRES: Owned().
  uint8_t* Buffer() { return owned_.get(); }

 private:
  const uint8_t* first_ = nullptr;
  size_t stride_ = 0;
  std::unique_ptr<uint8_t[]> owned_;
};

/// Chooses the colour type and depth for `image` (see PNGImageToBytes) and
/// lays its pixels out as PNG rows in *out, which may view `image.pix` and is
/// then valid only while `image` is. Errors: those of PNGImageToBytes.
[[nodiscard]] util::Error PreparePNGRows(const Image& image, PNGRows* out);

/// Filters and deflates `rows` and writes them as a complete PNG file into
/// *out (replacing its content). Rows in a buffer of their own are filtered
/// in place, so `rows` is used up. Errors ("png: ...") only when memory or the
/// compressor fail; *out is then left empty.
[[nodiscard]] util::Error CompressPNGRows(PNGRows&& rows, std::vector<uint8_t>* out);

}  // namespace img
