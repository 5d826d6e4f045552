// The HTTP framework's process-wide settings: mode, I/O time limit, debug lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace http {

enum class Mode { kDebug, kRelease };

/// Initialises the framework's process-wide settings: debug mode, and the I/O
/// time limit, the body budget and the connection cap from the environment
/// (see IoTimeout, BodyBudget and MaxConnections). Called once at start-up,
/// before any server exists.
void Init();
/// Switches between debug and release mode; set once at start-up.
void SetMode(Mode mode);
Mode GetMode();

/// How long a connection may wait for a request header, stay idle between
/// requests, take to send a request body, or make no progress writing a reply
/// before it is closed: 60 s, or the value of the environment variable
/// COMPRESS_SERVER_IO_TIMEOUT_MS (milliseconds, read by Init) so that tests
/// can exercise the limit quickly.
std::chrono::milliseconds IoTimeout();

/// How many bytes of request bodies all connections together may hold while
/// they read them: 256 MiB, or the value of the environment variable
/// COMPRESS_SERVER_BODY_BUDGET_BYTES (read by Init) so that tests can reach it.
uint64_t BodyBudget();

/// How many connections may be served at once, each on a thread of its own
/// (WebSocket connections too; connections the account check refuses are not
/// counted): 256, or the value of the environment variable
/// COMPRESS_SERVER_MAX_CONNECTIONS (read by Init) so that tests can reach it.
int MaxConnections();

/// In debug mode, writes "[HTTP] " + `line` (plus a newline when it lacks
/// one) to standard error; in release mode does nothing.
void DebugPrint(std::string_view line);

/// The framework's tag at the start of its request log and debug lines.
inline constexpr std::string_view kTag = "[HTTP]";

}  // namespace http
