// Decoding JPEG files with libjpeg-turbo into the pixel kinds the toolkit uses.
#pragma once

#include <cstdio>

#include "app/util/error.h"
#include "app/util/img/decode.h"
#include "app/util/img/image.h"

namespace img {

/// Decodes the JPEG stream read from `f`, positioned at its start. Colour
/// files decode to kYCbCr with the file's chroma subsampling, files whose three
/// components hold R, G, B to kRGBA8, greyscale to kGray8, CMYK and YCCK to
/// kCMYK (Adobe's inverted samples turned the right way round). Baseline and
/// progressive coding are accepted.
///
/// When `target` asks for a smaller size, the file is decoded with DCT scaling
/// to the smallest size still at least twice the target on both axes, then
/// resampled to exactly the target, and *out gets the resampled kind (see
/// ResampledKind). Damaged or truncated data is an error, never a partial
/// image. Errors begin with "jpeg: "; on error *out is left untouched.
[[nodiscard]] util::Error DecodeJPEG(std::FILE* f, const TargetSize& target, Image* out);

}  // namespace img
