// The task commands: JSON routes through which the client manages task images;
// and image delivery: the files of an image's renderings.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http/bind.h"
#include "app/web/http/context.h"

namespace task {
class TaskManager;
}

namespace web {

// Errors of GET /image/:id/:type. The client sees only 404 for each; the text
// goes to the request log.
inline constexpr std::string_view kErrImageNotFound = "image not found";
inline constexpr std::string_view kErrImageNotCompressed = "image not compressed";
inline constexpr std::string_view kErrUnknownImageType = "unknown image type";

/// Body of POST /include: file and folder paths.
struct PathList {
  std::vector<std::string> Paths;
  std::array<http::BindField, 1> Fields() { return {{{"paths", &Paths}}}; }
};

/// Body of POST /remove, /restore and /compress: keys, each an image's ID or path.
struct IDList {
  std::vector<std::string> IDs;
  std::array<http::BindField, 1> Fields() { return {{{"ids", &IDs}}}; }
};

// Each handler acts on the task manager `m` it is given; Router binds them
// to the service's one.

/// POST /include → {"files": [image objects registered by this call]}.
void Include(task::TaskManager& m, http::Context& c);
/// POST /remove → {"success": true}.
void Remove(task::TaskManager& m, http::Context& c);
/// POST /restore → {"success": true}.
void Restore(task::TaskManager& m, http::Context& c);
/// POST /compress → {"ack": true}.
void Compress(task::TaskManager& m, http::Context& c);
// The states of GET /images?detail=1.
inline constexpr std::string_view kStateWaiting = "waiting";          // queued
inline constexpr std::string_view kStateCompressing = "compressing";  // its job runs
inline constexpr std::string_view kStateCompressed = "compressed";
inline constexpr std::string_view kStateFailed = "failed";          // "error": COMPRESS_FAILED or COMPRESS_FILE_FAILED
inline constexpr std::string_view kStateNotSmaller = "notSmaller";  // "error": COMPRESS_LARGER; the file was kept
inline constexpr std::string_view kStateIdle = "idle";              // not queued, never compressed (or cut off by a stop)
inline constexpr std::string_view kStateRestored = "restored";      // its original was put back

// The plain-language "reason" of a failure in GET /images?detail=1, for
// those that have a fixed wording; the others carry the failing tool's own
// message or the error as it came.
inline constexpr std::string_view kReasonReadOnly = "the folder is read-only";
inline constexpr std::string_view kReasonFileReadOnly = "the file is read-only";
inline constexpr std::string_view kReasonFileChanged = "the file changed during compression";
inline constexpr std::string_view kReasonHardLinked = "the file has other hard links";
inline constexpr std::string_view kReasonNotRegular = "not a regular file";
inline constexpr std::string_view kReasonNotImage = "not a PNG or JPEG file";
inline constexpr std::string_view kReasonEmptyResult = "the tools made an empty file";
inline constexpr std::string_view kReasonReplacedByTool = "the tools left a link in place of the image";
inline constexpr std::string_view kReasonAlreadyCompressed = "already compressed";
inline constexpr std::string_view kReasonOriginalNotBack = "an earlier original is not back at the path yet";
inline constexpr std::string_view kReasonResultGone = "the compressed file was gone afterwards";

/// The "reason" of a failed job whose Compress error was `error` and whose
/// failing tool, if any, said `toolMessage`.
std::string FailureReason(std::string_view error, std::string_view toolMessage);

/// GET /images → {"files": [image objects of all registered images]}. With
/// the query parameter detail=1 each object also has "state" (one of the
/// kState... texts) and, for a failure, "error" (the code its event carried)
/// and "reason" (FailureReason), for a client that missed the events;
/// without it the reply is unchanged.
void RegisterImages(task::TaskManager& m, http::Context& c);

/// GET /image/:id/:type → the file of one rendering of the image whose ID (or
/// path) is :id. :type, compared exactly: "original" (the backup while the
/// image is compressed, else its file), "compressed" (its file, only while
/// compressed: else kErrImageNotCompressed), "thumbnail" (the cached thumbnail,
/// made on the first request; when it cannot be made, a warning and the
/// original). An unknown :id aborts with kErrImageNotFound before :type is
/// looked at; any other :type with kErrUnknownImageType. Each abort is a 404
/// with an empty body. The image's lock is held while its file is sent.
void Image(task::TaskManager& m, http::Context& c);

// Each binder above: a body that does not decode raises a fatal error, which
// the recovery layer answers with 500 and an empty body.

}  // namespace web
