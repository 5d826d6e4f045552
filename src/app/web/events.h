// The names of the events the hub pushes to WebSocket clients, one per step
// of a compression. A header of its own, free of the hub's dependencies, so
// that the client can compare an event's name with them.
#pragma once

#include <string_view>

namespace web {

inline constexpr std::string_view kEventStart = "COMPRESS_START";
inline constexpr std::string_view kEventSuccess = "COMPRESS_SUCCESS";
/// Its "error" member holds one of the failure codes of app/task/codes.h.
inline constexpr std::string_view kEventFailed = "COMPRESS_FAILED";

}  // namespace web
