#pragma once

#include "app/log/log.h"

namespace task {

/// The image tasks' module logger ("TaskImage").
extern logging::Logger log;

}  // namespace task
