// The fatal-error guard. PanicIf raises a FatalError when told to; only the
// HTTP recovery layer and main catch it.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "app/util/error.h"

namespace util {

/// The value that PanicIf raises. `what()` is the error's text; `Trace()` the
/// calls that led to the raise (see CallTrace), captured when the error was
/// made and resolved to files and lines when first asked for, so a raise that
/// nobody prints stays cheap.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message);
  const std::string& Trace() const;

 private:
  struct LazyTrace;
  // Shared, so that copying the error (as throwing may) stays cheap and
  // cannot fail.
  std::shared_ptr<LazyTrace> trace_;
};

namespace panic_detail {

template <typename T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
constexpr bool kIsCharArray = std::is_array_v<Bare<T>> && std::is_same_v<std::remove_extent_t<Bare<T>>, char>;

template <typename T>
constexpr bool kIsText = kIsCharArray<T> || std::is_same_v<Bare<T>, std::string> || std::is_same_v<Bare<T>, std::string_view> ||
                         std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;

// Raises `v` when it is a present error or a non-empty text; any other value
// (an absent error, an empty text, a null pointer, a number...) raises nothing.
template <typename T>
void raiseOne(const T& v) {
  if constexpr (std::is_same_v<Bare<T>, Error>) {
    if (v) throw FatalError(v.Message());
  } else if constexpr (kIsCharArray<T>) {
    if (v[0] != '\0') throw FatalError(v);
  } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>) {
    if (v != nullptr && *v != '\0') throw FatalError(v);
  } else if constexpr (kIsText<T>) {
    if (!v.empty()) throw FatalError(std::string(v));
  }
}

// Message of the second value when it is raised.
template <typename T>
std::string describe(const T& v) {
  if constexpr (std::is_same_v<Bare<T>, Error>) {
    return v.Message();
  } else if constexpr (kIsCharArray<T>) {
    return std::string(v);
  } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>) {
    return v == nullptr ? std::string(kNil) : std::string(v);
  } else if constexpr (kIsText<T>) {
    return std::string(v);
  } else if constexpr (std::is_same_v<Bare<T>, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<Bare<T>>) {
    return fmt::format("{}", v);
  } else {
    return std::string(kNil);
  }
}

}  // namespace panic_detail

/// With one value: raises a present error, or a non-empty text; nothing else.
/// With two: the first must be a boolean (else that is itself fatal); when it
/// is true the second value is raised. Any other count is fatal.
template <typename... Args>
void PanicIf(const Args&... args) {
  constexpr std::size_t n = sizeof...(Args);
  if constexpr (n == 1) {
    (panic_detail::raiseOne(args), ...);
  } else if constexpr (n == 2) {
    auto pair = std::forward_as_tuple(args...);
    const auto& first = std::get<0>(pair);
    const auto& second = std::get<1>(pair);
    if constexpr (std::is_same_v<panic_detail::Bare<decltype(first)>, bool>) {
      if (first) throw FatalError(panic_detail::describe(second));
    } else {
      throw FatalError("PanicIf: first of two values is not a boolean");
    }
  } else {
    throw FatalError(fmt::format("invalid PanicIf variable numbers(1,2): {}", n));
  }
}

}  // namespace util
