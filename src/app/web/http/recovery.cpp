#include "app/web/http/recovery.h"

#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "app/log/log.h"
#include "app/util/panic.h"
#include "app/util/stacktrace.h"
#include "app/util/strings.h"

namespace http {

std::string FormatRecovery(std::string_view message, std::string_view trace) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} Panic recovery -> {}\n{}\n", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, util::EscapeControls(message), trace);
}

void Recovery(Context& c) {
  std::string message, trace;
  try {
    c.Next();
    return;
  } catch (const util::FatalError& e) {
    message = e.what();
    trace = e.Trace();
  } catch (const std::exception& e) {
    // Not raised through PanicIf, so no trace was captured at the raise;
    // this one at least shows the request's way here.
    message = e.what();
    trace = util::CallTrace();
  } catch (...) {
    message = "unknown exception";
    trace = util::CallTrace();
  }
  (void)logging::Destination().Write(FormatRecovery(message, trace));
  c.AbortWithStatus(500);
}

}  // namespace http
