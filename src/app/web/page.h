// The page the service serves to a browser: GET / and its files under
// /ui/, built into the binary.
#pragma once

#include <string_view>

#include "app/web/http/context.h"

namespace web {

/// Where the page's files are served; "/ui/app.js" is the file app.js.
inline constexpr std::string_view kPagePrefix = "/ui/";

/// The policy every reply of the page carries: scripts, styles, images and
/// connections from the service's own origin only, no inline code, no
/// plug-ins, and no framing by any other page.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

/// GET / → the page (index.html).
void PageIndex(http::Context& c);

/// GET /ui/:file → one of the page's files; 404 for a name it does not have.
void PageFile(http::Context& c);

}  // namespace web
