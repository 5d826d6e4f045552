// Error values: operations return an Error that is empty on success and
// otherwise carries the message text that callers compare.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace util {

class [[nodiscard]] Error {
 public:
  /// An empty error: success.
  Error() = default;
  /// A present error with the given message (which may be empty).
  explicit Error(std::string message) : present_(true), message_(std::move(message)) {}
  explicit Error(std::string_view message) : Error(std::string(message)) {}
  explicit Error(const char* message) : Error(std::string(message)) {}

  static Error Ok() { return Error(); }

  /// Returns true iff this is success (no error).
  bool IsOk() const { return !present_; }
  /// Returns true iff an error is present.
  explicit operator bool() const { return present_; }

  /// The message text; empty on success.
  const std::string& Message() const { return message_; }

  /// Returns true iff an error is present and its text equals `text`.
  bool Is(std::string_view text) const { return present_ && message_ == text; }

 private:
  bool present_ = false;   // True iff this value reports a failure.
  std::string message_;    // Meaningful only while present_.
};

/// The text of an absent value: a success Error prints so ("%v" of it), and
/// PanicIf describes a null text or a value it cannot print so too.
inline constexpr std::string_view kNil = "<nil>";

/// An error for a failed system call: "<op> <path>: <strerror(errnum)>".
Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace util

// "%v" of an error is its message text; success prints as "<nil>".
template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const util::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : util::kNil, ctx);
  }
};
