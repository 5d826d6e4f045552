#include "app/util/img/log.h"

namespace img {

logging::Logger log("img");

}  // namespace img
