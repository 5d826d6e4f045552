/*
 * Turns an errno value into an Error naming the operation and path.
 */
#include "app/util/error.h"

#include <cstring>

namespace util {

Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errnum)));
}

}  // namespace util
