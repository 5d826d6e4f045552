// The thumbnail path of one decoder: the bytes read as a file, decoded to fit
// the thumbnail box under the pixel cap, and the result encoded as the PNG
// a thumbnail file holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/util/img/decode.h"
#include "app/util/img/image.h"
#include "app/util/img/png_meta.h"
#include "app/util/img/resample.h"
#include "app/util/img/thumbnail.h"
#include "fuzz_check.h"

namespace fuzz {

using Decoder = util::Error (*)(std::FILE*, const img::TargetSize&, img::Image*);

inline void ThumbnailOf(Decoder decode, const uint8_t* data, size_t size) {
  if (size == 0) return;  // fmemopen refuses an empty buffer
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return;
  uint32_t fullW = 0, fullH = 0;
  img::TargetSize fit = [&](uint32_t w, uint32_t h, uint32_t* outW, uint32_t* outH) {
    fullW = w;
    fullH = h;
    return img::FitInBox(w, h, img::kThumbnailBox, outW, outH);
  };
  img::Image thumb;
  util::Error err = decode(f, fit, &thumb);
  std::fclose(f);
  if (err) return;
  // A decoded image never breaks the cap and always fits the box.
  FUZZ_CHECK(uint64_t{fullW} * fullH <= img::kMaxPixels);
  FUZZ_CHECK(thumb.width > 0 && thumb.height > 0);
  FUZZ_CHECK(thumb.width <= img::kThumbnailBox && thumb.height <= img::kThumbnailBox);
  std::vector<uint8_t> png;
  FUZZ_CHECK(!img::PNGImageToBytes(thumb, &png));
  FUZZ_CHECK(!png.empty());
}

}  // namespace fuzz
