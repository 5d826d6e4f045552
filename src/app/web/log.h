#pragma once

#include "app/log/log.h"

namespace web {

/// The HTTP API's module logger ("web").
extern logging::Logger log;

}  // namespace web
