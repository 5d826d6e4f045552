// Thumbnails: an image file decoded and shrunk to fit a 400 × 400 box.
#pragma once

#include <cstdint>
#include <string>

#include "app/util/error.h"
#include "app/util/img/build_slots.h"
#include "app/util/img/image.h"

namespace img {

/// Both sides of the box a thumbnail fits in.
inline constexpr uint32_t kThumbnailBox = 400;

/// The error for content that is neither PNG nor JPEG.
inline constexpr const char kErrUnknownFormat[] = "image: unknown format";

/// Reads the image file at `path` and stores in *out an image that fits in
/// kThumbnailBox × kThumbnailBox, keeping the aspect ratio up to integer
/// truncation (see FitInBox). The decoder is chosen by the leading bytes alone:
/// the full PNG signature, or FF D8 for JPEG. An image that already fits is
/// returned as decoded; a larger one is resampled with the Mitchell–Netravali
/// filter into the kind given by ResampledKind.
///
/// Errors: "open <path>: <reason>", kErrUnknownFormat, or the decoder's error
/// ("png: ...", "jpeg: ..."), including one for images over kMaxPixels. On
/// error *out is left untouched. Safe on several threads.
///
/// Each call holds one of ThumbnailBuilds() from before it opens the file
/// until it returns, waiting its turn while all are taken: a client that asks
/// for hundreds of thumbnails at once neither oversubscribes the processors
/// nor multiplies the peak memory by the number of its requests.
[[nodiscard]] util::Error MakeThumbnail(const std::string& path, Image* out);

/// The slots of MakeThumbnail, one per logical processor; process-wide.
BuildSlots& ThumbnailBuilds();

}  // namespace img
