// GET and POST /settings, and the settings one include or compress call
// carries for its images.
#pragma once

#include "app/task/settings.h"
#include "app/web/http/context.h"
#include "app/web/http/json.h"

namespace web {

/// The settings as a reply's object (members sorted by the writer).
http::Json SettingsObject(const task::Settings& s);

/// GET /settings → the saved settings.
void GetSettings(http::Context& c);
/// POST /settings {member: value, ...} → the whole object after the change;
/// 400 with a short text naming a refused member (nothing changes), 500 when
/// the change could not be saved (it holds until the service stops).
void PostSettings(http::Context& c);

/// The settings for the images of this request: the saved ones, with the
/// members of the body's "settings" object (when there is one) over them.
/// On a refused member, replies 400 with a short text naming it and returns
/// false: the call then does nothing.
bool CallSettings(http::Context& c, task::Settings* out);

}  // namespace web
