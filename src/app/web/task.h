// The task commands: JSON routes through which the client manages task images.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "app/web/http/bind.h"
#include "app/web/http/context.h"

namespace web {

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

/// POST /include → {"files": [image objects registered by this call]}.
void Include(http::Context& c);
/// POST /remove → {"success": true}.
void Remove(http::Context& c);
/// POST /restore → {"success": true}.
void Restore(http::Context& c);
/// POST /compress → {"ack": true}.
void Compress(http::Context& c);
/// GET /images → {"files": [image objects of all registered images]}.
void RegisterImages(http::Context& c);

// Each binder above: a body that does not decode raises a fatal error, which
// the recovery layer answers with 500 and an empty body.

}  // namespace web
