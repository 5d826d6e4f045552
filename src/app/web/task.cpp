#include "app/web/task.h"

#include "app/util/panic.h"

namespace web {

void Include(http::Context& c) {
  PathList list;
  util::PanicIf(c.BindJSON(list));
  // Placeholder: the task manager's Include(list.Paths) lands here; with no
  // images registered yet, nothing is new.
  c.JSON(200, http::Json::Object{{"files", http::Json::Array{}}});
}

void Remove(http::Context& c) {
  IDList list;
  util::PanicIf(c.BindJSON(list));
  // Placeholder: the task manager's Remove(list.IDs) lands here.
  c.JSON(200, http::Json::Object{{"success", true}});
}

void Restore(http::Context& c) {
  IDList list;
  util::PanicIf(c.BindJSON(list));
  // Placeholder: the task manager's Restore(list.IDs) lands here.
  c.JSON(200, http::Json::Object{{"success", true}});
}

void Compress(http::Context& c) {
  IDList list;
  util::PanicIf(c.BindJSON(list));
  // Placeholder: the task manager's Compress(list.IDs) lands here.
  c.JSON(200, http::Json::Object{{"ack", true}});
}

void RegisterImages(http::Context& c) {
  // Placeholder: the task manager's Images() lands here; none are registered yet.
  c.JSON(200, http::Json::Object{{"files", http::Json::Array{}}});
}

}  // namespace web
