#include "app/web/originals.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "app/task/settings.h"
#include "app/task/task_manager.h"
#include "app/util/panic.h"
#include "app/util/path.h"
#include "app/util/strings.h"
#include "app/web/http/query.h"

namespace web {
namespace {

// UTC, to the second: "2027-01-02T19:25:18Z".
std::string timeText(int64_t ns) {
  return task::UtcText(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0));
}

http::Json::Array keptFiles(const std::vector<task::KeptFile>& files) {
  http::Json::Array list;
  for (const task::KeptFile& f : files) {
    list.emplace_back(http::Json::Object{{"name", f.name}, {"size", f.size}, {"time", timeText(f.mtimeNs)}});
  }
  return list;
}

http::Json originalObject(const task::KeptOriginal& k) {
  http::Json::Object o{{"path", k.path}, {"originalSize", k.record.size}, {"atPath", k.atPath}};
  if (!k.record.sha256.empty()) o["compressedSize"] = k.record.compressedSize;
  if (k.compressedAtNs != 0) o["compressedAt"] = timeText(k.compressedAtNs);
  if (k.pending) o["pending"] = true;
  // JSON cannot carry such a name intact: it is sent with U+FFFD in place
  // of the bytes that are not UTF-8, and flagged.
  if (util::ReplaceInvalidUtf8(k.path) != k.path) o["notUtf8"] = true;
  o["generations"] = keptFiles(k.generations);
  o["edits"] = keptFiles(k.edits);
  return http::Json(std::move(o));
}

int64_t bytesKept(const task::KeptOriginal& k) {
  int64_t n = k.record.size;
  for (const auto& f : k.generations) n += f.size;
  for (const auto& f : k.edits) n += f.size;
  return n;
}

// The folder a client named, cleaned, and where it leads with links
// resolved ("" when it does not resolve): slots are named by canonical
// paths, and a folder given through a link must still find them.
struct Folder {
  std::string clean, real;
  bool holds(std::string_view path) const {
    return task::UnderFolder(path, clean) || (!real.empty() && task::UnderFolder(path, real));
  }
};
bool folderOf(std::string_view text, Folder* out) {
  if (text.empty() || text[0] != '/' || text.find('\0') != std::string_view::npos) return false;
  out->clean = util::CleanPath(std::string(text));
  out->real.clear();
  if (char* real = ::realpath(out->clean.c_str(), nullptr)) {
    out->real = real;
    std::free(real);
  }
  return true;
}

// The clean path, and the file's canonical path (its folder's links
// resolved) where it has one.
std::pair<std::string, std::string> spellingsOf(const std::string& path) {
  std::string clean = util::CleanPath(path), canonical;
  if (char* real = ::realpath(util::DirName(clean).c_str(), nullptr)) {
    canonical = util::JoinPath({real, util::BaseName(clean)});
    std::free(real);
  }
  return {clean, canonical};
}

void badRequest(http::Context& c, std::string_view why) {
  c.AddError(std::string(why), http::ErrorKind::kPrivate);
  c.Status(400);
  c.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Write(std::string(why) + "\n");
}

}  // namespace

void Originals(task::TaskManager& m, http::Context& c) {
  http::Query query;
  if (!query.Parse(c.Req().rawQuery)) return badRequest(c, kErrOriginalsBadQuery);
  int64_t limit = kOriginalsPage;
  if (auto text = query.Get("limit")) {
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), limit);
    if (text->empty() || ec != std::errc() || p != text->data() + text->size() || limit < 1 ||
        limit > kOriginalsMaxPage) {
      return badRequest(c, kErrOriginalsBadLimit);
    }
  }
  Folder folder{"/", "/"};
  if (auto text = query.Get("folder"); text && !folderOf(*text, &folder)) return badRequest(c, kErrOriginalsBadFolder);
  const std::string after(query.Get("after").value_or(""));

  int64_t images = 0, bytes = 0;
  http::Json::Array page;
  std::string last;  // the page's last path
  bool more = false;
  // Paged by the paths as the reply spells them, which `after` repeats:
  // the same order as the paths' own for every name in UTF-8, and one in
  // which a name that is not still has its place.
  std::vector<std::pair<std::string, task::KeptOriginal>> kept;
  for (task::KeptOriginal& k : task::KeptOriginals(m.CacheDir())) {
    if (!folder.holds(k.path)) continue;
    ++images;
    bytes += bytesKept(k);
    std::string shown = util::ReplaceInvalidUtf8(k.path);
    kept.emplace_back(std::move(shown), std::move(k));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [shown, k] : kept) {
    if (!after.empty() && shown <= after) continue;
    // A page ends only where the spelling changes: paths spelled alike (names
    // that differ only in bytes that are not UTF-8) cannot be told apart by
    // `after`, so they go on one page, which may then exceed `limit`.
    if (static_cast<int64_t>(page.size()) >= limit && shown != last) {
      more = true;  // the next page starts after the last one listed
      break;
    }
    page.push_back(originalObject(k));
    last = shown;
  }
  http::Json::Object reply;
  reply.emplace("next", more ? http::Json(last) : http::Json());
  reply.emplace("originals", std::move(page));
  reply.emplace("totals", http::Json::Object{{"bytesKept", bytes}, {"images", images}});
  c.JSON(200, http::Json(std::move(reply)));
}

void RestoreOriginals(task::TaskManager& m, http::Context& c) {
  OriginalsSelection selection;
  util::PanicIf(c.BindJSON(selection));
  // Chosen from the store as it stands now, each slot once.
  std::vector<task::KeptOriginal> slots = task::KeptOriginals(m.CacheDir());
  std::vector<bool> chosen(slots.size(), selection.All);
  // (path, why), one for each failure: a path named twice fails twice.
  std::vector<std::pair<std::string, std::string>> failed;
  for (const std::string& p : selection.Paths) {
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) {
      failed.emplace_back(p, kErrKeptNotAbsolute);
      continue;
    }
    const auto [clean, canonical] = spellingsOf(p);
    bool any = false;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].path == clean || (!canonical.empty() && slots[i].path == canonical)) chosen[i] = any = true;
    }
    if (!any) failed.emplace_back(clean, kErrKeptNone);
  }
  for (const std::string& f : selection.Folders) {
    Folder folder;
    if (!folderOf(f, &folder)) {
      failed.emplace_back(f, kErrKeptNotAbsolute);
      continue;
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      if (folder.holds(slots[i].path)) chosen[i] = true;
    }
  }
  std::vector<task::KeptOriginal> picked;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (chosen[i]) picked.push_back(std::move(slots[i]));
  }
  const std::vector<task::TaskManager::KeptRestore> results = m.RestoreKept(picked);
  int64_t restored = 0;
  for (size_t i = 0; i < picked.size(); ++i) {
    if (results[i].err) failed.emplace_back(picked[i].path, results[i].err.Message());
    else if (results[i].restored) ++restored;
  }
  std::stable_sort(failed.begin(), failed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  http::Json::Array failures;
  for (const auto& [path, why] : failed) failures.emplace_back(http::Json::Object{{"error", why}, {"path", path}});
  http::Json::Object reply;
  reply.emplace("failed", std::move(failures));
  reply.emplace("restored", restored);
  c.JSON(200, http::Json(std::move(reply)));
}

}  // namespace web
