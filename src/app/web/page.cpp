#include "app/web/page.h"

#include "app/web/http/headers.h"
#include "app/web/page_assets.h"

namespace web {
namespace {

inline constexpr std::string_view kErrNoPageFile = "no such page file";

const PageAsset* findAsset(std::string_view name) {
  for (const PageAsset& a : PageAssets()) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

// Returns true iff the If-None-Match header `header` (a list of entity tags,
// or "*") names `etag`. Weak tags match too: the comparison is the weak one
// RFC 9110 prescribes for this header.
bool noneMatchHits(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view tag = http::TrimBlanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

void serve(http::Context& c, const PageAsset& asset) {
  c.SetHeader("Content-Security-Policy", kPageSecurityPolicy);
  c.SetHeader("X-Frame-Options", "DENY");  // for browsers that predate frame-ancestors
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Referrer-Policy", "no-referrer");
  c.SetHeader("ETag", asset.ETag);
  // Asked again each time and answered 304 while unchanged, so that a new
  // build of the service is never shown with the old page's files.
  c.SetHeader("Cache-Control", "no-cache");
  if (noneMatchHits(c.Req().headers.Get("If-None-Match"), asset.ETag)) return c.Status(304);
  c.SetHeader("Content-Type", asset.ContentType);
  c.Status(200);
  c.Write(asset.Body);
}

}  // namespace

void PageIndex(http::Context& c) {
  const PageAsset* asset = findAsset("index.html");
  if (asset == nullptr) return c.AbortWithError(404, util::Error(kErrNoPageFile));
  serve(c, *asset);
}

void PageFile(http::Context& c) {
  const PageAsset* asset = findAsset(c.Param("file"));
  if (asset == nullptr) return c.AbortWithError(404, util::Error(kErrNoPageFile));
  serve(c, *asset);
}

}  // namespace web
