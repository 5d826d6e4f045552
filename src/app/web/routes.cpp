#include "app/web/routes.h"

namespace web {

std::unique_ptr<http::Server> Router() { return std::make_unique<http::Server>(); }

}  // namespace web
