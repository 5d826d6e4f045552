// Call traces for fatal errors.
//
// Capturing a trace only records the code addresses of the frames, which is
// cheap; turning them into file:line and function names needs the program's
// debug information, which is loaded once per process and shared by every
// thread (the service runs a thread per connection, and loading it per thread
// would cost tens of megabytes and a fifth of a second each time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace util {

/// One frame of a captured call stack.
struct CallFrame {
  uintptr_t pc = 0;    // The frame's code address as unwound.
  bool exact = false;  // `pc` is the instruction itself, not a return address.
};

/// The frames of the calls that led here, innermost first. The helper's own
/// frame and `skip` more callers are left out.
std::vector<CallFrame> CaptureFrames(int skip = 0);

/// Resolves `frames` into one entry per frame (and per function inlined at
/// that frame): "file:line (0xADDR)\n", followed where the source can be read
/// by "\tfunction: trimmed source line\n". A frame without debug information
/// shows as "???:0 (0xADDR)\n". Safe to call from any thread.
std::string FormatFrames(const std::vector<CallFrame>& frames);

/// A trace of the calls that led here in the layout of FormatFrames. Frames
/// inside this helper and `skip` more callers are left out.
std::string CallTrace(int skip = 0);

}  // namespace util
