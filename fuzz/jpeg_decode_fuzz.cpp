/*
 * Fuzzes the JPEG decoder by passing each input through the shared thumbnail checks.
 */
#include "app/util/img/jpeg_decode.h"
#include "decode_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ThumbnailOf(img::DecodeJPEG, data, size);
  return 0;
}
