// Thumbnails: an image file decoded and shrunk to fit a 400 × 400 box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"
#include "app/util/img/build_pool.h"
#include "app/util/img/image.h"

namespace img {

/// Both sides of the box a thumbnail fits in.
inline constexpr uint32_t kThumbnailBox = 400;

/// The error for content that is neither PNG nor JPEG.
inline constexpr std::string_view kErrUnknownFormat = "image: unknown format";

/// Reads the image file at `path` and stores in *out an image that fits in
/// kThumbnailBox × kThumbnailBox, keeping the aspect ratio up to integer
/// truncation (see FitInBox). The decoder is chosen by the leading bytes alone:
/// the full PNG signature, or FF D8 for JPEG. An image that already fits is
/// returned as decoded; a larger one is resampled with the Mitchell–Netravali
/// filter into the kind given by ResampledKind.
///
/// Errors: "open <path>: <reason>", kErrUnknownFormat, or the decoder's error
/// ("png: ...", "jpeg: ..."), including one for images over kMaxPixels or kMaxSide. On
/// error *out is left untouched. Safe on several threads.
///
/// The work runs on ThumbnailBuilds(), the caller waiting its turn while all
/// its threads are busy: a client that asks for hundreds of thumbnails at once
/// neither oversubscribes the processors nor multiplies the peak memory by the
/// number of its requests.
[[nodiscard]] util::Error MakeThumbnail(const std::string& path, Image* out);

/// MakeThumbnail(path) encoded with PNGImageToBytes into *png: the content of
/// a thumbnail file, made in one turn on ThumbnailBuilds(). Errors: those of
/// MakeThumbnail and of the encoder; on error *png is left untouched.
[[nodiscard]] util::Error MakeThumbnailPNG(const std::string& path, std::vector<uint8_t>* png);

/// The threads MakeThumbnail and MakeThumbnailPNG run on, one per processor
/// the service may use (util::Processors()); process-wide.
BuildPool& ThumbnailBuilds();

}  // namespace img
