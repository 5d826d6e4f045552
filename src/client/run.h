// The images of one compression run from the command line, what the
// service's events said of each, and the lines and summary shown for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/web/http/json.h"

namespace client {

/// What became of one image of a run.
enum class Outcome {
  kPending,            // no final event yet
  kCompressed,         // COMPRESS_SUCCESS
  kAlreadyCompressed,  // registered and compressed before the run: not queued
  kNotSmaller,         // COMPRESS_FAILED with COMPRESS_LARGER: the file was kept as it was
  kFailed,             // COMPRESS_FAILED with any other code
  kUnknown,            // the events ended first and the listing did not show it compressed
};

/// The outcome's name in lines and JSON ("compressed", "not smaller", ...).
std::string_view OutcomeName(Outcome o);

struct RunImage {
  std::string id;
  std::string path;
  int64_t originalSize = 0;
  int64_t compressedSize = 0;  // Meaningful iff the outcome is kCompressed or kAlreadyCompressed.
  bool started = false;        // A COMPRESS_START event was seen.
  Outcome outcome = Outcome::kPending;
  std::string error;           // The failure code iff kFailed.

  /// The size of the file now, as far as the run knows.
  int64_t SizeAfter() const;
};

/// Counts over a run's images. Byte totals cover finished images only: the
/// originals' sizes, and the sizes the files have now.
struct Totals {
  size_t images = 0, compressed = 0, alreadyCompressed = 0, notSmaller = 0, failed = 0, unknown = 0;
  size_t pending = 0, running = 0;  // running: pending images whose start event was seen
  size_t finishedByEvent = 0;       // finished images the run had to wait for (the rate's base)
  int64_t bytesBefore = 0, bytesAfter = 0;

  size_t Finished() const { return images - pending; }
};

class Run {
 public:
  /// Adds an image whose outcome an event will tell. Events of its ID that
  /// arrived before it was added are applied now. Adding an ID twice does
  /// nothing.
  void Expect(const std::string& id, const std::string& path, int64_t originalSize);
  /// Adds an image that was compressed before the run; it is finished.
  void AddAlreadyCompressed(const std::string& id, const std::string& path, int64_t originalSize,
                            int64_t compressedSize);
  /// The paths and folder entries the service skipped at the include (each
  /// with a WARNING in its log): whatever lies behind them is not in the run.
  void SetSkipped(size_t n) { skipped_ = n; }
  size_t Skipped() const { return skipped_; }
  /// Returns true iff the run has an image of this ID.
  bool Has(const std::string& id) const { return byId_.count(id) != 0; }

  /// Takes one WebSocket frame. An event of an ID the run does not know yet
  /// is kept for Expect (events may overtake the reply that names the
  /// image); the first final event of an image decides its outcome and later
  /// ones are ignored. Returns false iff the frame is not an event.
  bool OnEvent(std::string_view frame);

  /// After the events ended: `compressed` maps the IDs the service lists as
  /// compressed to their size. Every pending image listed there is
  /// compressed; every other pending image becomes kUnknown.
  void Settle(const std::map<std::string, int64_t>& compressed);

  /// Returns true iff every image has an outcome.
  bool Done() const { return Count().pending == 0; }

  /// The images that finished since the last call, in the order they did.
  std::vector<const RunImage*> TakeFinished();

  Totals Count() const;
  /// The images in the order they were added.
  const std::vector<RunImage>& Images() const { return images_; }

 private:
  struct Event {
    std::string name;   // COMPRESS_START, COMPRESS_SUCCESS or COMPRESS_FAILED
    std::string error;  // the failure code of COMPRESS_FAILED
    int64_t compressedSize = 0;
  };
  // Appends a pending image; REQUIRES: !Has(id). The reference lasts until
  // the next image is added.
  RunImage& add(const std::string& id, const std::string& path, int64_t originalSize);
  void apply(RunImage& image, const Event& e);
  void finish(RunImage& image, Outcome o);

  std::vector<RunImage> images_;
  std::unordered_map<std::string, size_t> byId_;                     // ID -> index in images_
  std::unordered_map<std::string, std::vector<Event>> early_;        // events of IDs not added yet
  std::vector<size_t> finishedOrder_;                                // indexes, as they finished
  size_t taken_ = 0;                                                 // finishedOrder_ entries already taken
  size_t skipped_ = 0;
};

/// A size for people: "812 B", "12.3 KiB", "4.5 MiB", "1.2 GiB".
std::string HumanSize(int64_t bytes);
/// The share saved going from `before` to `after` bytes: "62.3%" (0.0% when before is 0).
std::string Saving(int64_t before, int64_t after);
/// A duration as "M:SS", or "H:MM:SS" from an hour on.
std::string Clock(std::chrono::seconds d);

/// The live line: images done/total, bytes before -> after and the saving,
/// failures so far, elapsed time and the estimate of the time left.
std::string ProgressLine(const Totals& t, std::chrono::milliseconds elapsed);
/// One line for one finished image (no newline).
std::string ImageLine(const RunImage& image);
/// The line that says `n` paths or entries were skipped (with a newline).
std::string SkippedLine(size_t n);
/// The closing summary, lines ending in newlines. `interrupted` says the user
/// stopped the run before every image was finished.
std::string SummaryText(const Run& run, std::chrono::milliseconds elapsed, bool interrupted);
/// The same summary for scripts, with every image of the run, and, when not
/// 0, `otherSettings`: how many of the images compressed already were made
/// with other settings than the run's.
http::Json SummaryJson(const Run& run, std::chrono::milliseconds elapsed, bool interrupted, size_t otherSettings = 0);

}  // namespace client
