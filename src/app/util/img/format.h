// Image format sniffing by a file's first bytes, whatever its name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace img {

/// Format names; the empty text means unknown.
inline constexpr const char* kFormatPNG = "png";
inline constexpr const char* kFormatJPG = "jpg";
inline constexpr const char* kFormatGIF = "gif";
inline constexpr const char* kFormatBMP = "bmp";

/// The format whose leading bytes start `head`: "png" (89 50 4E 47), "jpg"
/// (FF D8), "gif" (GIF8) or "bmp" (BM), tested in that order; "" when none
/// matches or `head` holds fewer than four bytes.
std::string DetectBytesFormat(std::span<const uint8_t> head);

/// DetectBytesFormat of the first four bytes of the file at `path`. A file
/// that cannot be opened logs "!!!DetectFormat <error>" at ERROR through the
/// img logger and gives ""; a file shorter than four bytes, or one that cannot
/// be read, gives "" without a log line.
std::string DetectFileFormat(const std::string& path);

}  // namespace img
