// What the PNG and JPEG decoders share: the pixel cap and how a caller tells
// a decoder the size it wants.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "app/util/error.h"

namespace img {

/// Largest image, in pixels, that a decoder will allocate for. A small hostile
/// file can declare a huge size; the header is refused before any pixel buffer
/// exists.
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

/// Given the full size of an image, returns true and a smaller target size when
/// the image is to be shrunk while it is decoded, or false to keep it whole.
using TargetSize = std::function<bool(uint32_t w, uint32_t h, uint32_t* outW, uint32_t* outH)>;

/// Longest side, in pixels, that a decoder accepts. Within kMaxPixels one
/// side could still be hundreds of millions of pixels long, and a single row
/// of it, and the resampler's filter taps across it, would take gigabytes and
/// minutes for a file of a hundred bytes.
inline constexpr uint32_t kMaxSide = uint32_t{1} << 16;

/// Returns an error "<prefix>: image too large (W x H pixels)" iff w × h
/// exceeds kMaxPixels or a side exceeds kMaxSide.
inline util::Error CheckPixelCap(std::string_view prefix, uint32_t w, uint32_t h) {
  if (uint64_t{w} * h <= kMaxPixels && w <= kMaxSide && h <= kMaxSide) return util::Error();
  return util::Error(fmt::format("{}: image too large ({} x {} pixels)", prefix, w, h));
}

}  // namespace img
