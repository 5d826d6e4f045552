#include "app/util/panic.h"

#include "app/util/stacktrace.h"

namespace util {

// Skip this constructor's own frame so the trace starts at the raise.
FatalError::FatalError(const std::string& message) : std::runtime_error(message), trace_(CallTrace(1)) {}

}  // namespace util
