#pragma once

#include "app/web/http/context.h"

namespace web {

/// GET /info: 200 {"ack":true}. The client polls it to see that the service is up.
void Info(http::Context& c);

}  // namespace web
