// The failure codes of a compression job: the error a COMPRESS_FAILED event
// carries. Plain constants in a header of their own, so that the client can
// compare a code with them without taking in the task system.
#pragma once

#include <string_view>

namespace task {

/// The tools left a file no smaller than the original, which was put back.
/// Also the text of TaskImage::Compress's error for that case, which the
/// manager passes on as the code.
inline constexpr std::string_view kErrCompressLarger = "COMPRESS_LARGER";
/// Any other failed compression (the file is left as it was).
inline constexpr std::string_view kErrCompressFailed = "COMPRESS_FAILED";
/// The compression succeeded, but its file could not be found afterwards.
inline constexpr std::string_view kErrCompressFileFailed = "COMPRESS_FILE_FAILED";

}  // namespace task
