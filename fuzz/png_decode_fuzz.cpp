/*
 * Fuzzes the PNG decoder through the same decode, fit and re-encode checks.
 */
#include "app/util/img/png_decode.h"
#include "decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ThumbnailOf(img::DecodePNG, data, size);
  return 0;
}
