// The originals the backup store keeps, listed and put back straight from
// the store: after a restart nothing is registered, yet every compressed
// file's original can still be found and brought back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http/bind.h"
#include "app/web/http/context.h"

namespace task {
class TaskManager;
}

namespace web {

// Errors of GET /originals (400, the text as the body).
inline constexpr std::string_view kErrOriginalsBadQuery = "malformed query";
inline constexpr std::string_view kErrOriginalsBadLimit = "limit must be a whole number from 1 to 10000";
inline constexpr std::string_view kErrOriginalsBadFolder = "folder must be an absolute path";
// The reasons of POST /originals/restore's "failed" entries, besides the
// store's own errors.
inline constexpr std::string_view kErrKeptNotAbsolute = "not an absolute path";
inline constexpr std::string_view kErrKeptNone = "no original is kept for this path";

/// Listings are paged: at most this many slots a reply, unless the query
/// asks for fewer.
inline constexpr int64_t kOriginalsPage = 1000;
inline constexpr int64_t kOriginalsMaxPage = 10000;

/// Body of POST /originals/restore: files, folders, or everything.
struct OriginalsSelection {
  std::vector<std::string> Paths;
  std::vector<std::string> Folders;
  bool All = false;
  std::array<http::BindField, 3> Fields() { return {{{"paths", &Paths}, {"folders", &Folders}, {"all", &All}}}; }
};

/// GET /originals[?folder=P][&limit=N][&after=PATH] →
/// {"next": PATH|null, "originals": [...], "totals": {"bytesKept": N, "images": N}}:
/// the slots whose original is not at the path, by path, after `after`;
/// totals count every slot under `folder`, not just the page's.
void Originals(task::TaskManager& m, http::Context& c);
/// POST /originals/restore → {"failed": [{"error", "path"}...], "restored": N}.
void RestoreOriginals(task::TaskManager& m, http::Context& c);

}  // namespace web
