#include "app/util/panic.h"

#include <mutex>
#include <vector>

#include "app/util/stacktrace.h"

namespace util {

struct FatalError::LazyTrace {
  std::vector<CallFrame> frames;
  std::once_flag resolved;
  std::string text;
};

// Skip this constructor's own frame so the trace starts at the raise.
FatalError::FatalError(const std::string& message)
    : std::runtime_error(message), trace_(std::make_shared<LazyTrace>()) {
  trace_->frames = CaptureFrames(1);
}

const std::string& FatalError::Trace() const {
  std::call_once(trace_->resolved, [this] { trace_->text = FormatFrames(trace_->frames); });
  return trace_->text;
}

}  // namespace util
