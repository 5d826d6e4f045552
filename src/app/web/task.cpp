#include "app/web/task.h"

#include "app/task/task_manager.h"
#include "app/util/panic.h"

namespace web {
namespace {

// One image object per image, in the same order. The compressed flag and size
// are read without the image's lock, so a listing never waits for a running
// compression (such an image shows as not compressed).
http::Json::Array jsonableTaskImages(const std::vector<task::TaskManager::ImagePtr>& images) {
  http::Json::Array list;
  list.reserve(images.size());
  for (const auto& image : images) {
    http::Json::Object o{{"id", image->ID}, {"path", image->Path}, {"originalSize", image->OriginalSize}};
    if (image->IsCompressed()) o["compressedSize"] = image->CompressedSize();
    list.emplace_back(std::move(o));
  }
  return list;
}

// {"files": [...]}. Built by moving the list in: a braced initializer would
// copy every image object once more, which shows with many thousands.
http::Json filesReply(http::Json::Array list) {
  http::Json::Object reply;
  reply.emplace("files", std::move(list));
  return http::Json(std::move(reply));
}

}  // namespace

void Include(http::Context& c) {
  PathList list;
  util::PanicIf(c.BindJSON(list));
  auto added = task::Manager->Include(list.Paths);
  c.JSON(200, filesReply(jsonableTaskImages(added)));
}

void Remove(http::Context& c) {
  IDList list;
  util::PanicIf(c.BindJSON(list));
  task::Manager->Remove(list.IDs);
  c.JSON(200, http::Json::Object{{"success", true}});
}

void Restore(http::Context& c) {
  IDList list;
  util::PanicIf(c.BindJSON(list));
  task::Manager->Restore(list.IDs);
  c.JSON(200, http::Json::Object{{"success", true}});
}

void Compress(http::Context& c) {
  IDList list;
  util::PanicIf(c.BindJSON(list));
  task::Manager->Compress(list.IDs);
  c.JSON(200, http::Json::Object{{"ack", true}});
}

void RegisterImages(http::Context& c) {
  c.JSON(200, filesReply(jsonableTaskImages(task::Manager->Images())));
}

}  // namespace web
