#pragma once

#include <memory>

#include "app/web/http/server.h"

namespace task {
class TaskManager;
}

namespace web {

/// Builds the server with its two layers (recovery outermost, then the
/// request log) and the full route table, whose task commands and image
/// delivery act on `manager` (which must outlive the server); does not serve.
std::unique_ptr<http::Server> Router(task::TaskManager& manager);

}  // namespace web
