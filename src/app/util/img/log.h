#pragma once

#include "app/log/log.h"

namespace img {

/// The image toolkit's module logger ("img").
extern logging::Logger log;

}  // namespace img
