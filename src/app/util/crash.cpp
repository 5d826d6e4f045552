/*
 * Ends the process at the point named in the environment, which is read only once.
 */
#include "app/util/crash.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace util {

void CrashPoint(const char* point) {
  static const char* const armed = std::getenv("COMPRESS_SERVER_CRASH_AT");
  if (armed != nullptr && std::strcmp(armed, point) == 0) ::_exit(86);
}

}  // namespace util
