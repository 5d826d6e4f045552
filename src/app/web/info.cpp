/*
 * Replies with a constant, reading neither the request nor any state.
 */
#include "app/web/info.h"

namespace web {

void Info(http::Context& c) { c.JSON(200, http::Json::Object{{"ack", true}}); }

}  // namespace web
