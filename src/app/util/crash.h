// Crash injection for tests: ends the process at a named point, as a power
// cut or a kill -9 would, so tests can prove no original is lost there.
#pragma once

namespace util {

/// When the environment variable COMPRESS_SERVER_CRASH_AT equals `point`,
/// ends the process at once with _exit(86): no destructor, no flush, no
/// unwinding. Otherwise does nothing (one comparison after the first call).
void CrashPoint(const char* point);

}  // namespace util
