// The files of the page the service serves, built into the binary: the build
// generates their definition from src/app/web/page/ (scripts/embed-assets.cmake).
#pragma once

#include <span>
#include <string_view>

namespace web {

struct PageAsset {
  std::string_view Name;         // file name under the page's folder, e.g. "app.js"
  std::string_view ContentType;  // from the name's extension
  std::string_view Body;         // the file's bytes
  std::string_view ETag;         // strong entity tag of the bytes, quotes included
};

/// Every file of the page, in byte order of their names. Constant.
std::span<const PageAsset> PageAssets();

}  // namespace web
