// Test images made in the tests themselves: PNG files with chosen chunks,
// JPEG files with chosen colour spaces and markers, and readers that report
// what a file holds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <stdio.h>  // jpeglib.h needs FILE

#include <jpeglib.h>

namespace testutil {

/// One PNG chunk in file layout, with its CRC.
std::string PngChunk(const std::string& type, const std::string& data);

/// A 8-bit RGB PNG (colour type 2) of a smooth, slightly noisy pattern:
/// signature, IHDR, `beforeIdat`, IDAT, `afterIdat`, IEND.
std::string MakePng(int width, int height, const std::string& beforeIdat = "", const std::string& afterIdat = "");

/// The (type, data) pairs of the chunks after the signature, in order.
std::vector<std::pair<std::string, std::string>> PngChunks(const std::string& content);

/// An iCCP chunk's data: profile name, compression method 0, the zlib-compressed profile.
std::string IccpData(const std::string& name, const std::string& profile);

/// A small ICC profile that passes libpng's header checks: class "mntr",
/// colour space `space` ("RGB " or "GRAY"), connection space XYZ, no tags.
std::string MinimalIccProfile(const std::string& space = "RGB ");

/// Decodes a PNG to 8-bit RGB, CRCs checked. Returns false on error.
bool DecodePngRgb(const std::string& content, std::vector<uint8_t>* rgb);

/// Mean absolute difference of two equally long sample buffers (-1 when they differ in length).
double MeanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

/// What to put in a test JPEG.
struct JpegParams {
  int width = 96;
  int height = 64;
  J_COLOR_SPACE input = JCS_RGB;      // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
  J_COLOR_SPACE stored = JCS_UNKNOWN;  // colour space in the file; JCS_UNKNOWN: the library's default
  int quality = 95;
  int lumaH = 2, lumaV = 2;  // sampling factors of the first component; others 1x1
  std::string icc;           // written as APP2 ICC_PROFILE markers when not empty
  std::string exif;          // APP1 payload after "Exif\0\0" when not empty
};

/// The pixel samples MakeJpeg encodes for `params` (interleaved, input components).
std::vector<uint8_t> JpegSourcePixels(const JpegParams& params);
std::string MakeJpeg(const JpegParams& params);

/// What a JPEG file holds, as libjpeg reads it.
struct JpegInfo {
  bool ok = false;
  std::string error;  // the decoder's error or last warning when !ok
  int width = 0, height = 0, components = 0;
  J_COLOR_SPACE colorSpace = JCS_UNKNOWN;  // as stored
  bool adobe = false;                      // an Adobe APP14 marker was seen
  std::vector<std::pair<int, int>> sampling;
  std::vector<std::vector<uint16_t>> quantTables;  // per component, natural order
  std::string icc;
  std::string exif;           // APP1 payload after "Exif\0\0"
  std::vector<uint8_t> pixels;  // decoded: RGB, grey or CMYK
};
JpegInfo ReadJpeg(const std::string& content);

}  // namespace testutil
