// The recovery layer: turns a fatal error raised in a handler into a 500.
#pragma once

#include <string>
#include <string_view>

#include "app/web/http/context.h"

namespace http {

/// The layer: runs the rest of the chain; when a fatal error (or any other
/// exception) leaves it, writes the recovery message to the back end's
/// destination in one write, records 500 and aborts. Nothing else is
/// written, so the client gets 500 with an empty body unless part of the
/// reply was already sent.
void Recovery(Context& c);

/// "YYYY/MM/DD hh:mm:ss Panic recovery -> <message>\n<trace>\n" for the
/// current local time, with control bytes in the message escaped (an error
/// text may quote what the client sent).
std::string FormatRecovery(std::string_view message, std::string_view trace);

}  // namespace http
