// The benchmarks' JPEG inputs: RGB, quality 90, baseline or progressive,
// written row by row.
#pragma once

#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace bench {

// A JPEG being written to an open file; Finish() ends it.
class JPEGWriter {
 public:
  JPEGWriter(std::FILE* f, uint32_t w, uint32_t h, bool progressive) {
    c_.err = jpeg_std_error(&err_);
    jpeg_create_compress(&c_);
    jpeg_stdio_dest(&c_, f);
    c_.image_width = w;
    c_.image_height = h;
    c_.input_components = 3;
    c_.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c_);
    jpeg_set_quality(&c_, 90, TRUE);
    if (progressive) jpeg_simple_progression(&c_);
    jpeg_start_compress(&c_, TRUE);
  }
  ~JPEGWriter() { jpeg_destroy_compress(&c_); }
  JPEGWriter(const JPEGWriter&) = delete;
  JPEGWriter& operator=(const JPEGWriter&) = delete;

  // The compressor, for markers written before the first row.
  jpeg_compress_struct* Get() { return &c_; }
  void WriteRow(const uint8_t* rgb) {
    JSAMPROW r = const_cast<uint8_t*>(rgb);
    jpeg_write_scanlines(&c_, &r, 1);
  }
  void Finish() { jpeg_finish_compress(&c_); }

 private:
  jpeg_compress_struct c_{};
  jpeg_error_mgr err_{};
};

}  // namespace bench
