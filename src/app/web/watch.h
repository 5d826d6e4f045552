// GET /watch, POST /watch and POST /unwatch: the folders whose new and
// changed images are compressed by themselves (task/watcher).
#pragma once

#include "app/web/http/context.h"

namespace web {

/// GET /watch → {"folders": [{"compressed", "lastWatched", "mode", "path",
/// "reason", "watching"}, ...]}, sorted by path.
void GetWatch(http::Context& c);
/// POST /watch {"paths": [...]} → the whole list after the change; 400 with
/// a short text naming a path that cannot be watched (nothing changes), 500
/// when the change could not be saved (it holds until the service stops).
void PostWatch(http::Context& c);
/// POST /unwatch {"paths": [...]} → the whole list after the change; 400
/// "not a watched folder: PATH" (nothing changes).
void PostUnwatch(http::Context& c);

}  // namespace web
