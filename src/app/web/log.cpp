#include "app/web/log.h"

namespace web {

logging::Logger log("web");

}  // namespace web
