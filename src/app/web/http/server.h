// The HTTP server. Placeholder until the framework lands: it listens and
// answers every request with the not-found reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/util/error.h"

namespace http {

enum class Mode { kDebug, kRelease };

/// Initialises the framework's process-wide settings (initial mode: debug).
void Init();
/// Switches between debug and release mode; set once at start-up.
void SetMode(Mode mode);
Mode GetMode();

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Listens on `host` ("localhost" = 127.0.0.1 and ::1 where present) and
  /// `port`, then serves until serving fails; returns that failure.
  util::Error ListenAndServe(const std::string& host, int64_t port);
};

}  // namespace http
