#pragma once

#include <string>

namespace util {

/// A trace of the calls that led here, one frame per line as
/// "file:line (0xADDR)\n", followed where the source can be read by
/// "\tfunction: trimmed source line\n". Frames inside this helper are skipped.
std::string CallTrace(int skip = 0);

}  // namespace util
