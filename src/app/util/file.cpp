#include "app/util/file.h"

#include <algorithm>

namespace util {

bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace util
