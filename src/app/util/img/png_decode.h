// Decoding PNG files with libspng into the pixel kinds the toolkit uses.
#pragma once

#include <cstdio>

#include "app/util/error.h"
#include "app/util/img/decode.h"
#include "app/util/img/image.h"

namespace img {

/// Decodes the PNG stream read from `f`, positioned at its signature. When
/// `target` asks for a smaller size the rows are resampled as they are decoded
/// (so the full image never sits in memory) and *out gets the resampled kind
/// (see ResampledKind); otherwise *out is the image as decoded:
///   greyscale of up to 8 bits → kGray8, 16-bit greyscale → kGray16,
///   8-bit truecolour → kRGBA8, 16-bit truecolour → kRGBA16,
///   greyscale or truecolour with alpha → kNRGBA8 / kNRGBA16,
///   indexed → kIndexed with the PLTE entries and their tRNS alphas.
/// Interlaced files are accepted. A file whose remaining bytes could not hold
/// the declared pixels even at deflate's best ratio is refused before any
/// pixel buffer exists. Errors begin with "png: "; on error *out is left
/// untouched, so no partial image escapes.
[[nodiscard]] util::Error DecodePNG(std::FILE* f, const TargetSize& target, Image* out);

}  // namespace img
