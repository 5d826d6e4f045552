/*
 * Turns a stream of JSON event frames into per-image outcomes, then into totals and text or JSON
 * reports. Frames are parsed in OnEvent and either applied to a known image or parked until Expect
 * registers its ID. Final outcomes pass through finish, which also records the order that
 * TakeFinished drains. Settle closes whatever is still pending once the events are over. The
 * report functions change no run state: the summaries recompute their totals with Count and walk
 * the images in the order they were added.
 */
#include "client/run.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/task/codes.h"
#include "app/web/events.h"

namespace client {
namespace {

// A missing key and a value that is not a string both give an empty string, so callers need only
// one test for emptiness.
std::string text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kPending: return "unfinished";
    case Outcome::kCompressed: return "compressed";
    case Outcome::kAlreadyCompressed: return "already compressed";
    case Outcome::kNotSmaller: return "not smaller";
    case Outcome::kFailed: return "failed";
    case Outcome::kUnknown: return "unknown";
  }
  return "?";
}

int64_t RunImage::SizeAfter() const {
  // An image that was not smaller, failed or is unknown counts at its original size, so it adds
  // nothing to the saving.
  return outcome == Outcome::kCompressed || outcome == Outcome::kAlreadyCompressed ? compressedSize : originalSize;
}

RunImage& Run::add(const std::string& id, const std::string& path, int64_t originalSize) {
  // The index is taken before the push, when the size is still the position the new image will
  // get.
  byId_[id] = images_.size();
  RunImage image;
  image.id = id;
  image.path = path;
  image.originalSize = originalSize;
  images_.push_back(std::move(image));
  return images_.back();
}

void Run::Expect(const std::string& id, const std::string& path, int64_t originalSize) {
  if (Has(id)) return;
  RunImage& image = add(id, path, originalSize);
  auto early = early_.find(id);
  if (early == early_.end()) return;
  // Parked events are replayed in arrival order, so a start followed by a success ends as it would
  // have live. The image may therefore already be finished when Expect returns.
  for (const Event& e : early->second) apply(image, e);
  early_.erase(early);
}

void Run::AddAlreadyCompressed(const std::string& id, const std::string& path, int64_t originalSize,
                               int64_t compressedSize) {
  if (Has(id)) return;
  RunImage& image = add(id, path, originalSize);
  image.compressedSize = compressedSize;
  finish(image, Outcome::kAlreadyCompressed);
}

bool Run::OnEvent(std::string_view frame) {
  // With an error code the parser reports malformed text through ec instead of throwing, so a bad
  // frame only yields false.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(frame, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  Event e{.name = text(o, "event"), .error = text(o, "error")};
  const std::string id = text(o, "id");
  if (e.name.empty() || id.empty()) return false;
  // A size that is absent or not a signed integer leaves the event's default of 0.
  if (auto* size = o.if_contains("compressedSize"); size != nullptr && size->is_int64()) {
    e.compressedSize = size->get_int64();
  }
  auto it = byId_.find(id);
  if (it == byId_.end()) {
    early_[id].push_back(std::move(e));
  } else {
    apply(images_[it->second], e);
  }
  // True means the frame had the shape of an event. It may still have been parked, or ignored
  // because its name is unknown or its image is finished.
  return true;
}

void Run::apply(RunImage& image, const Event& e) {
  // This guard keeps an image from entering finishedOrder_ twice, and also drops a start event
  // that comes after the final one.
  if (image.outcome != Outcome::kPending) return;
  if (e.name == web::kEventStart) {
    image.started = true;
  } else if (e.name == web::kEventSuccess) {
    image.compressedSize = e.compressedSize;
    finish(image, Outcome::kCompressed);
  } else if (e.name == web::kEventFailed) {
    if (e.error == task::kErrCompressLarger) {
      finish(image, Outcome::kNotSmaller);
    } else {
      image.error = e.error;
      finish(image, Outcome::kFailed);
    }
  }
}

void Run::finish(RunImage& image, Outcome o) {
  image.outcome = o;
  // The subtraction gives the index only if image is an element of images_, not a copy. An index
  // is stored because adding images can reallocate the vector and leave pointers dangling.
  finishedOrder_.push_back(static_cast<size_t>(&image - images_.data()));
}

void Run::Settle(const std::map<std::string, int64_t>& compressed) {
  for (RunImage& image : images_) {
    // Outcomes decided by events stand, even if the listing has the image too.
    if (image.outcome != Outcome::kPending) continue;
    auto it = compressed.find(image.id);
    if (it != compressed.end()) {
      image.compressedSize = it->second;
      finish(image, Outcome::kCompressed);
    } else {
      finish(image, Outcome::kUnknown);
    }
  }
}

std::vector<const RunImage*> Run::TakeFinished() {
  std::vector<const RunImage*> out;
  // taken_ outlives the call: with finishedOrder_ {2, 0} and taken_ at 1, only image 0 is returned
  // and taken_ becomes 2. The pointers hold until the next image is added.
  for (; taken_ < finishedOrder_.size(); ++taken_) out.push_back(&images_[finishedOrder_[taken_]]);
  return out;
}

Totals Run::Count() const {
  Totals t;
  t.images = images_.size();
  for (const RunImage& image : images_) {
    switch (image.outcome) {
      case Outcome::kPending:
        ++t.pending;
        if (image.started) ++t.running;
        // Goes on to the next image, skipping the byte sums below, since the final size of a
        // pending image is not known yet.
        continue;
      case Outcome::kCompressed: ++t.compressed; break;
      case Outcome::kAlreadyCompressed: ++t.alreadyCompressed; break;
      case Outcome::kNotSmaller: ++t.notSmaller; break;
      case Outcome::kFailed: ++t.failed; break;
      case Outcome::kUnknown: ++t.unknown; break;
    }
    // Images closed by Settle are counted here as well, not just those an event finished.
    if (image.outcome != Outcome::kAlreadyCompressed) ++t.finishedByEvent;
    t.bytesBefore += image.originalSize;
    t.bytesAfter += image.SizeAfter();
  }
  return t;
}

std::string HumanSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so larger sizes grow in TiB. For example, 5242880 bytes become 5120
  // KiB, then 5.0 MiB.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string Saving(int64_t before, int64_t after) {
  // Avoids dividing by zero when nothing has finished yet. Otherwise 1000 to 377 gives 62.3%, and
  // growth gives a negative share.
  if (before <= 0) return "0.0%";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(before - after) / static_cast<double>(before));
}

std::string Clock(std::chrono::seconds d) {
  const int64_t s = d.count();
  // 3725 seconds give 1 hour, 62 % 60 = 2 minutes and 5 seconds: "1:02:05".
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string ProgressLine(const Totals& t, std::chrono::milliseconds elapsed) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  std::string line = fmt::format("{}/{} images  {} -> {} ({} saved)  {} failed  {} elapsed", t.Finished(), t.images,
                                 HumanSize(t.bytesBefore), HumanSize(t.bytesAfter),
                                 Saving(t.bytesBefore, t.bytesAfter), t.failed, Clock(duration_cast<seconds>(elapsed)));
  // The rate comes from the images the run waited for; those already
  // compressed were done at once and say nothing about it.
  if (t.pending > 0 && t.finishedByEvent > 0) {
    // Assumes the pending images go at the average pace so far: 30 s for 10 finished with 20
    // pending leaves 60 s, shown as "1:00". Multiplying first keeps the fraction that an early
    // integer division would lose.
    const auto left = elapsed * static_cast<int64_t>(t.pending) / static_cast<int64_t>(t.finishedByEvent);
    line += fmt::format(", ~{} left", Clock(duration_cast<seconds>(left)));
  }
  return line;
}

std::string ImageLine(const RunImage& image) {
  switch (image.outcome) {
    case Outcome::kCompressed:
    case Outcome::kAlreadyCompressed:
      return fmt::format("{}: {} -> {} ({} saved) {}", OutcomeName(image.outcome), HumanSize(image.originalSize),
                         HumanSize(image.compressedSize), Saving(image.originalSize, image.compressedSize),
                         image.path);
    case Outcome::kNotSmaller:
      return fmt::format("not smaller, kept: {} {}", HumanSize(image.originalSize), image.path);
    case Outcome::kFailed:
      return fmt::format("failed: {} {}", image.error, image.path);
    case Outcome::kUnknown:
      return fmt::format("unknown (the event stream ended): {}", image.path);
    // Shares the return after the switch, which also covers a value outside the enumeration.
    case Outcome::kPending:
      break;
  }
  return fmt::format("unfinished: {}", image.path);
}

std::string SkippedLine(size_t n) {
  return fmt::format("{} {} skipped (not readable, or not a file to compress; the service's log names each)\n", n,
                     n == 1 ? "path or folder entry" : "paths or folder entries");
}

std::string SummaryText(const Run& run, std::chrono::milliseconds elapsed, bool interrupted) {
  const Totals t = run.Count();
  std::string out = fmt::format("{} images: {} compressed, {} already compressed, {} not smaller (kept), {} failed",
                                t.images, t.compressed, t.alreadyCompressed, t.notSmaller, t.failed);
  if (t.unknown > 0) out += fmt::format(", {} unknown", t.unknown);
  out += "\n";
  // The exact byte count stands beside the rounded sizes, which can hide a small saving.
  out += fmt::format("saved {} bytes ({} -> {}, {}) in {}\n", t.bytesBefore - t.bytesAfter,
                     HumanSize(t.bytesBefore), HumanSize(t.bytesAfter), Saving(t.bytesBefore, t.bytesAfter),
                     Clock(std::chrono::duration_cast<std::chrono::seconds>(elapsed)));
  if (run.Skipped() > 0) out += SkippedLine(run.Skipped());
  if (t.failed > 0) {
    out += "failed (the causes are in the service's log):\n";
    for (const RunImage& image : run.Images()) {
      if (image.outcome == Outcome::kFailed) out += fmt::format("  {} {}\n", image.error, image.path);
    }
  }
  if (t.unknown > 0) {
    out += "the event stream ended before these finished; see `compress-client list`:\n";
    for (const RunImage& image : run.Images()) {
      if (image.outcome == Outcome::kUnknown) out += fmt::format("  {}\n", image.path);
    }
  }
  if (interrupted && t.pending > 0) {
    // Count raises running only for pending images, so this unsigned subtraction cannot wrap.
    out += fmt::format("interrupted: {} images not finished ({} running, {} waiting); the service goes on with them\n",
                       t.pending, t.running, t.pending - t.running);
  }
  return out;
}

http::Json SummaryJson(const Run& run, std::chrono::milliseconds elapsed, bool interrupted, size_t otherSettings) {
  const Totals t = run.Count();
  http::Json::Array files;
  for (const RunImage& image : run.Images()) {
    http::Json::Object o{{"id", image.id},
                         {"path", image.path},
                         {"outcome", OutcomeName(image.outcome)},
                         {"originalSize", image.originalSize}};
    // Left out where the run cannot tell the size. For a failed or not smaller image it equals
    // originalSize.
    if (image.outcome != Outcome::kPending && image.outcome != Outcome::kUnknown) o["size"] = image.SizeAfter();
    if (image.outcome == Outcome::kFailed) o["error"] = image.error;
    files.emplace_back(std::move(o));
  }
  http::Json::Object summary{
      {"images", t.images},
      {"compressed", t.compressed},
      {"alreadyCompressed", t.alreadyCompressed},
      {"notSmaller", t.notSmaller},
      {"failed", t.failed},
      {"unknown", t.unknown},
      {"unfinished", t.pending},
      {"running", t.running},
      {"bytesBefore", t.bytesBefore},
      {"bytesAfter", t.bytesAfter},
      {"bytesSaved", t.bytesBefore - t.bytesAfter},
      {"elapsedMs", static_cast<int64_t>(elapsed.count())},
      {"interrupted", interrupted},
      {"files", std::move(files)},
  };
  // These two keys appear only when above zero, so a reader must take a missing key as 0.
  if (run.Skipped() > 0) summary["skipped"] = run.Skipped();
  if (otherSettings > 0) summary["otherSettings"] = otherSettings;
  return summary;
}

}  // namespace client
