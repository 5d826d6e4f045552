// The external tool runner: the only place where the service starts child
// processes. Every tool lives in a tools directory, which each call names
// (`binDir`), and compresses one image file in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"
#include "app/util/subprocess.h"

namespace img {

/// Prefix of the error text of a run that outlived the time limit
/// ("timed out after <n> ms"): the process runner's.
inline constexpr std::string_view kErrTimedOut = util::kErrProcessTimedOut;
/// Cjpeg's error when cjpeg-mod succeeds but writes nothing.
inline constexpr std::string_view kErrEmptyOutput = "empty output";

/// The most a run keeps of a tool's standard error (for the error text and
/// the log) and of its standard output: the last bytes the tool wrote. The
/// rest is read and dropped.
inline constexpr size_t kMaxToolOutput = 64 * 1024;

/// The message of the tool whose run last failed on this thread ("<tool>:
/// <the last line of its standard error>", or the run's error when it wrote
/// none), "" when the last run did not fail; taking it clears it.
std::string TakeToolMessage();

/// Runs the tool `name` from the tools directory `binDir` with `args` (no
/// shell: each element is one argument) in the working directory `binDir`,
/// standard input from the null device, and waits for it; the tool's whole
/// process group ends with the run (see util::RunProcess). A relative
/// `binDir` is taken against the service's working directory. The run succeeds iff the tool
/// exits with status 0 and writes nothing to standard error; then the last
/// kMaxToolOutput bytes of its standard output are stored in *out (when `out`
/// is not null). On failure *out is left empty and:
///  - start failure, non-zero exit, death by signal or timeout: an ERROR line
///    "[CMD] <program> : <stderr text>" and the run's own error ("exit status 1",
///    "signal: Killed", kErrTimedOut..., or the start error);
///  - exit 0 with standard error output: an ERROR line
///    "[TOOL] Err <program> : [<stdout bytes>]" and an error whose text is the
///    standard error content, byte for byte (its last kMaxToolOutput bytes).
[[nodiscard]] util::Error execute(const std::string& binDir, const std::string& name,
                                  const std::vector<std::string>& args, std::vector<uint8_t>* out);

// Each tool below is run from the tools directory `binDir` by execute().

/// pngquant-mod <path> --output=<path> --quality=10-98 -f: quantises the PNG in place.
[[nodiscard]] util::Error Pngquant(const std::string& binDir, const std::string& path);
/// The same with --quality=<minQuality>-<maxQuality> (each 0..100).
[[nodiscard]] util::Error Pngquant(const std::string& binDir, const std::string& path, int minQuality,
                                   int maxQuality);
/// advpng -z -3 <path>: recompresses the PNG in place.
[[nodiscard]] util::Error Advpng(const std::string& binDir, const std::string& path);
/// advdef -z -3 <path>: recompresses the PNG's deflate streams in place.
[[nodiscard]] util::Error Advdef(const std::string& binDir, const std::string& path);

/// cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 <path>. The
/// tool's standard output, the new JPEG file, goes straight into a temporary
/// file beside the image (never into memory), which then replaces the image
/// by rename, with the image's permission bits (0666 less the umask when the
/// image is missing). A relative path is taken against the tools directory,
/// where the tool read it. Returns the tool's error, kErrEmptyOutput, or the
/// error of creating, closing or renaming the temporary file; on any error
/// the image is untouched and the temporary file removed. The "[TOOL] Err"
/// line of this tool shows no standard output bytes ("[]"): they are the file.
[[nodiscard]] util::Error Cjpeg(const std::string& binDir, const std::string& path);

/// The same with -quality <quality> (1..100).
[[nodiscard]] util::Error Cjpeg(const std::string& binDir, const std::string& path, int quality);
/// jpegtran -copy all -optimize <path>, put in place as Cjpeg does: the same
/// DCT coefficients with optimised Huffman tables and every marker kept, so
/// the file decodes to the very same pixels.
[[nodiscard]] util::Error Jpegtran(const std::string& binDir, const std::string& path);

/// The tools the service runs, by their file names in the tools directory
/// (jpegtran for lossless JPEG).
inline constexpr std::string_view kToolNames[] = {"pngquant-mod", "advpng", "advdef", "cjpeg-mod", "jpegtran"};

/// Looks for each of kToolNames in the tools directory `binDir` and logs one WARNING
/// for each that is missing or that this process may not execute (every job
/// needing it would fail with a start error). Logs nothing when all are there.
/// Returns the number of warnings logged.
size_t WarnAboutMissingTools(const std::string& binDir);

/// Bounds every tool run (default 10 minutes); on expiry the tool's whole
/// process group is ended. For tests.
void SetToolTimeoutForTesting(std::chrono::milliseconds limit);

}  // namespace img
