#include "app/task/log.h"

namespace task {

logging::Logger log("TaskImage");

}  // namespace task
