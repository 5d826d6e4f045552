#pragma once

#include <memory>

#include "app/web/http/server.h"

namespace web {

/// Builds the server with its layers and the full route table; does not serve.
std::unique_ptr<http::Server> Router();

}  // namespace web
