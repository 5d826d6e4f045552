// PNG encoding of decoded images, in two steps: laying the pixels out as a
// PNG file stores them (PreparePNGRows), then filtering, deflating and
// wrapping those rows in chunks (CompressPNGRows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/util/error.h"
#include "app/util/img/image.h"

namespace img {

/// Encodes `image` as a complete PNG file (signature, IHDR, PLTE and tRNS for
/// indexed images, IDAT, IEND; nothing else), every row filtered "up",
/// deflated at level 6, not interlaced.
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
/// 16-bit samples big-endian. Move-only: `rows` may view `storage`.
struct PNGRows {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 8;
  uint8_t colorType = 0;  // 0 grey, 2 truecolour, 3 indexed, 6 truecolour with alpha
  /// Colour type 3 only: straight R, G, B, A per entry; the alphas become tRNS.
  std::vector<std::array<uint8_t, 4>> palette;
  size_t rowBytes = 0;
  /// The rows: a view of the image's own pixels where they are already in
  /// file layout, else of `storage`.
  std::span<const uint8_t> rows;
  std::vector<uint8_t> storage;

  PNGRows() = default;
  PNGRows(PNGRows&&) = default;
  PNGRows& operator=(PNGRows&&) = default;
  PNGRows(const PNGRows&) = delete;
  PNGRows& operator=(const PNGRows&) = delete;
};

/// Chooses the colour type and depth for `image` (see PNGImageToBytes) and
/// lays its pixels out as PNG rows in *out, which may view `image.pix` and is
/// valid only while `image` is. Errors: those of PNGImageToBytes.
[[nodiscard]] util::Error PreparePNGRows(const Image& image, PNGRows* out);

/// Writes `rows` as a complete PNG file into *out (replacing its content).
/// Errors ("png: ...") only when memory or the compressor fail; *out is then
/// left empty.
[[nodiscard]] util::Error CompressPNGRows(const PNGRows& rows, std::vector<uint8_t>* out);

}  // namespace img
