#pragma once

#include <memory>

#include "app/web/http/server.h"

namespace web {

/// Builds the server with its two layers (recovery outermost, then the
/// request log) and the full route table; does not serve.
std::unique_ptr<http::Server> Router();

}  // namespace web
