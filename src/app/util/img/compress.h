// The external tool runner: the only place where the service starts child
// processes. Every tool lives in the tools directory cfg::CFG.BinDir and
// compresses one image file in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"

namespace img {

/// Prefix of the error text of a run that outlived the time limit
/// ("timed out after <n> ms").
inline constexpr std::string_view kErrTimedOut = "timed out";
/// Cjpeg's error when cjpeg-mod succeeds but writes nothing.
inline constexpr std::string_view kErrEmptyOutput = "empty output";

/// Runs the tool `name` from the tools directory with `args` (no shell: each
/// element is one argument) in the working directory BinDir, standard input
/// from the null device, and waits for it. A relative BinDir is taken against
/// the service's working directory. The run succeeds iff the tool exits with
/// status 0 and writes nothing to standard error; then its standard output is
/// stored in *out (when `out` is not null). On failure *out is left empty and:
///  - start failure, non-zero exit, death by signal or timeout: an ERROR line
///    "[CMD] <program> : <stderr text>" and the run's own error ("exit status 1",
///    "signal: Killed", kErrTimedOut..., or the start error);
///  - exit 0 with standard error output: an ERROR line
///    "[TOOL] Err <program> : [<stdout bytes>]" and an error whose text is the
///    standard error content, byte for byte.
[[nodiscard]] util::Error execute(const std::string& name, const std::vector<std::string>& args,
                                  std::vector<uint8_t>* out);

/// pngquant-mod <path> --output=<path> --quality=10-98 -f: quantises the PNG in place.
[[nodiscard]] util::Error Pngquant(const std::string& path, std::vector<uint8_t>* out = nullptr);
/// advpng -z -3 <path>: recompresses the PNG in place.
[[nodiscard]] util::Error Advpng(const std::string& path, std::vector<uint8_t>* out = nullptr);
/// advdef -z -3 <path>: recompresses the PNG's deflate streams in place.
[[nodiscard]] util::Error Advdef(const std::string& path, std::vector<uint8_t>* out = nullptr);

/// cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 <path>, then
/// writes the tool's output over the file (truncated; created 0666 less the
/// umask when missing; an existing file keeps its mode). A relative path is
/// taken against the tools directory, where the tool read it. Returns the
/// tool's error (file untouched), kErrEmptyOutput (file untouched), or the
/// error of the open, write or close.
[[nodiscard]] util::Error Cjpeg(const std::string& path, std::vector<uint8_t>* out = nullptr);

/// Bounds every tool run (default 10 minutes); on expiry the tool's whole
/// process group is ended. For tests.
void SetToolTimeoutForTesting(std::chrono::milliseconds limit);

}  // namespace img
