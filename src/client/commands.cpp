/*
 * Carries out the command-line client's commands by sending HTTP requests to the service and
 * printing the replies as text or JSON. The public functions at the end wrap their lower-case
 * counterparts in `guarded`, so code at any depth can give up by throwing a Failure, which becomes
 * a message and an exit status. Commands on registered images match IDs or absolute paths against
 * the service's listing. Compressing also opens the event channel and feeds its frames to a Run
 * until that is done or Interrupted is set.
 */
#include "client/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/util/path.h"
#include "app/web/http/json.h"
#include "client/run.h"

namespace client {

// Polled from two sides: both calls of Fetch in this file get its address, and the wait loop in
// `compress` reads it between events. Nothing here sets it back to false.
std::atomic<bool> Interrupted{false};

namespace {

using Clock = std::chrono::steady_clock;

// Ends a command: its exit status and the message for standard error.
struct Failure {
  int status;
  std::string message;
};

// One image as the service lists it.
struct Listed {
  std::string id;
  std::string path;
  int64_t originalSize = 0;
  std::optional<int64_t> compressedSize;  // set iff compressed
};

// Unwinds to `guarded`, which prints the message and returns the status; `compress` catches it on
// the way to keep the summary of an interrupted run.
[[noreturn]] void fail(int status, std::string message) { throw Failure{status, std::move(message)}; }

// The service refuses relative paths: they are taken against this process's
// working directory here, and cleaned as the service would.
std::string absolutePath(const std::string& arg) {
  // absolute() does not need the path to exist, so a path whose file is gone can still name an
  // image in the listing.
  return util::CleanPath(std::filesystem::absolute(std::filesystem::path(arg)).string());
}

// Digits only, so a file named 123 is taken for an ID; written as ./123 it is a path.
bool isID(const std::string& key) {
  return !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
}

// Returns true iff `path` is `root` or lies under it.
bool under(std::string_view path, std::string_view root) {
  // The root needs its own case, since it already ends in the slash that the test below looks for
  // after the prefix. That test keeps /pics2/a.png out of /pics while /pics/a.png is in.
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// A failure to reach the service, with what to do about it; other errors as they are.
[[noreturn]] void failRequest(const util::Error& err) {
  if (err.Message().starts_with(kErrUnreachable)) {
    fail(kExitUsage, fmt::format("{}\nIs the service running? Start it with `make run` in the project folder "
                                 "(or build/compress-server -binDir build/tools), or name it with --server URL.",
                                 err.Message()));
  }
  // An interrupted request gets a status of its own, by which `compress` tells it from a real
  // failure.
  fail(err.Is(kErrInterrupted) ? kExitInterrupted : kExitFailed, err.Message());
}

// A request whose reply must be a 200 JSON value.
boost::json::value call(const Endpoint& e, std::string_view method, std::string_view target,
                        const http::Json& body = http::Json()) {
  Reply reply;
  // A null body, the default, is sent as no text at all rather than as the word null.
  const std::string text = body.kind() == http::Json::Kind::kNull ? std::string() : body.Dump();
  // Three things must hold in turn: the request went through, the status is 200 and the body
  // parses. Otherwise this throws, so callers need no error check, but they must still test the
  // shape of the value.
  if (util::Error err = Fetch(e, method, target, text, &reply, &Interrupted)) failRequest(err);
  if (reply.status != 200) {
    fail(kExitFailed, fmt::format("the service answered {} {} with status {}: {}", method, target, reply.status,
                                  reply.body));
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply.body, ec);
  if (ec) fail(kExitFailed, fmt::format("the reply to {} {} is not JSON: {}", method, target, ec.message()));
  return v;
}

// Reads the "files" array of a reply. A reply without one gives an empty list, not a failure. A
// member that is absent or of another type keeps its default, so an image without an integer
// compressedSize counts as not compressed.
std::vector<Listed> files(const boost::json::value& reply) {
  std::vector<Listed> out;
  const auto* list = reply.is_object() ? reply.get_object().if_contains("files") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    Listed l;
    if (auto* v = o.if_contains("id"); v && v->is_string()) l.id = std::string(v->get_string());
    if (auto* v = o.if_contains("path"); v && v->is_string()) l.path = std::string(v->get_string());
    if (auto* v = o.if_contains("originalSize"); v && v->is_int64()) l.originalSize = v->get_int64();
    if (auto* v = o.if_contains("compressedSize"); v && v->is_int64()) l.compressedSize = v->get_int64();
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<Listed> images(const Endpoint& e) { return files(call(e, "GET", "/images")); }

// The body that both /restore and /remove are sent.
http::Json idList(const std::vector<std::string>& ids) {
  http::Json::Array a(ids.begin(), ids.end());
  return http::Json::Object{{"ids", std::move(a)}};
}

// The registered images the keys name, each once, in listing order. Keys that
// name nothing are reported on standard error and set *missing.
std::vector<Listed> resolve(const std::vector<Listed>& listing, const std::vector<std::string>& keys, bool* missing) {
  // Collecting IDs in a set lets keys overlap: a folder and a file inside it choose that file
  // once. The second pass over the listing then gives its order back.
  std::set<std::string> chosen;
  for (const std::string& key : keys) {
    bool found = false;
    const std::string root = isID(key) ? std::string() : absolutePath(key);
    for (const Listed& l : listing) {
      if (isID(key) ? l.id == key : under(l.path, root)) {
        chosen.insert(l.id);
        found = true;
      }
    }
    if (!found) {
      // The other keys still count: the caller goes on with what was found and turns *missing into
      // its exit status.
      std::fprintf(stderr, "compress-client: no registered image %s %s\n", isID(key) ? "has the ID" : "is at or under",
                   (isID(key) ? key : root).c_str());
      *missing = true;
    }
  }
  std::vector<Listed> out;
  for (const Listed& l : listing) {
    if (chosen.count(l.id)) out.push_back(l);
  }
  return out;
}

// Shows a run's progress: a line redrawn in place on a terminal, otherwise
// one plain line per finished image.
class Display {
 public:
  explicit Display(bool json) {
    // With JSON on standard output, progress goes to standard error, and only if that is a
    // terminal; otherwise out_ stays null and nothing is drawn.
    if (!json) {
      out_ = stdout;
      live_ = ::isatty(STDOUT_FILENO) == 1;
    } else if (::isatty(STDERR_FILENO) == 1) {
      out_ = stderr;  // standard output is for the JSON summary
      live_ = true;
    }
  }

  void update(Run& run, std::chrono::milliseconds elapsed, bool force) {
    const auto finished = run.TakeFinished();
    if (out_ == nullptr) return;
    if (!live_) {
      for (const RunImage* image : finished) std::fprintf(out_, "%s\n", ImageLine(*image).c_str());
      // Standard output is usually buffered in blocks when it is a file or a pipe, so without the
      // flush a reader would see the lines late.
      std::fflush(out_);
      return;
    }
    // On a terminal only the failures scroll by, above the live line.
    for (const RunImage* image : finished) {
      if (image->outcome == Outcome::kFailed || image->outcome == Outcome::kUnknown) {
        // Carriage return and erase-to-end-of-line wipe the live line, the failure takes its
        // place, and its newline leaves the live line to be drawn afresh below.
        std::fprintf(out_, "\r\x1b[K%s\n", ImageLine(*image).c_str());
        drawn_ = false;
      }
    }
    const auto now = Clock::now();
    // While nothing finishes, the line is redrawn at most about four times a second. A finished
    // image, the first draw or `force` draws at once.
    if (!force && drawn_ && finished.empty() && now - lastDraw_ < std::chrono::milliseconds(250)) return;
    std::fprintf(out_, "\r\x1b[K%s", ProgressLine(run.Count(), elapsed).c_str());
    std::fflush(out_);
    lastDraw_ = now;
    drawn_ = true;
  }

  // Ends the live line so that what follows starts on a line of its own.
  void finish() {
    // Only a drawn live line lacks its newline; the plain lines have theirs already.
    if (live_ && drawn_) std::fputs("\n", out_);
    if (out_ != nullptr) std::fflush(out_);
  }

 private:
  FILE* out_ = nullptr;  // null: nothing is shown
  bool live_ = false;
  bool drawn_ = false;
  Clock::time_point lastDraw_;
};

// The settings the service would compress with now for `flags`: the saved
// ones with the flags over them.
boost::json::object effectiveSettings(const Endpoint& e, const SettingsFlags& flags) {
  boost::json::value saved = call(e, "GET", "/settings");
  boost::json::object out = saved.is_object() ? saved.get_object() : boost::json::object();
  // The watcher's settle time is saved with them but makes no image: an
  // image's settings never hold it.
  out.erase("watchSettleSeconds");
  // The flags are http::Json values; going through their text turns them into the boost values
  // that madeOtherwise compares.
  for (const auto& [name, value] : flags) out[name] = boost::json::parse(value.Dump());
  return out;
}

// How many of `ids` (compressed images) the detail listing shows made with
// other settings than `now`.
size_t madeOtherwise(const Endpoint& e, const std::set<std::string>& ids, const boost::json::object& now) {
  // Saves the detail request when there is nothing to compare.
  if (ids.empty()) return 0;
  const boost::json::value listing = call(e, "GET", "/images?detail=1");
  const auto* list = listing.is_object() ? listing.get_object().if_contains("files") : nullptr;
  if (list == nullptr || !list->is_array()) return 0;
  size_t n = 0;
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) continue;
    const auto* id = item.get_object().if_contains("id");
    const auto* made = item.get_object().if_contains("settings");
    // An image listed without settings is not counted, as nothing shows how it was made.
    if (id == nullptr || !id->is_string() || made == nullptr || ids.count(std::string(id->get_string())) == 0) {
      continue;
    }
    // Objects compare by their members, whatever the order, so a single differing, absent or
    // additional member makes the image count.
    if (*made != boost::json::value(now)) ++n;
  }
  return n;
}

// Checks the paths, opens the event channel, registers the images, queues those registered
// earlier, then feeds events to the Run until it says it is done. An interruption once the channel
// is open still ends in a summary of what is known by then.
int compress(const Endpoint& e, const std::vector<std::string>& paths, bool json, const SettingsFlags& flags) {
  std::vector<std::string> roots;
  for (const std::string& p : paths) {
    std::string abs = absolutePath(p);
    std::error_code ec;
    // Checked before the service is contacted, so a mistyped path changes nothing there. The
    // error_code overload returns false instead of throwing when the path cannot be examined.
    if (!std::filesystem::exists(abs, ec)) fail(kExitUsage, fmt::format("no such file or folder: {}", abs));
    roots.push_back(std::move(abs));
  }

  // The event channel comes first: an image's events may be raised as soon
  // as the include has registered it, before its reply arrives.
  EventStream events;
  if (util::Error err = events.Open(e)) failRequest(err);

  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start); };
  Run run;
  Display display(json);
  bool interrupted = false;
  std::set<std::string> alreadyCompressed;
  size_t otherSettings = 0;
  try {
    http::Json::Array list(roots.begin(), roots.end());
    http::Json::Object body{{"paths", std::move(list)}};
    if (!flags.empty()) body["settings"] = flags;
    const boost::json::value included = call(e, "POST", "/include", body);
    for (const Listed& l : files(included)) run.Expect(l.id, l.path, l.originalSize);
    // Only a positive count is passed on, so the cast to size_t cannot turn a negative number into
    // a huge one.
    if (const auto* n = included.is_object() ? included.get_object().if_contains("skipped") : nullptr;
        n != nullptr && n->is_int64() && n->get_int64() > 0) {
      run.SetSkipped(static_cast<size_t>(n->get_int64()));
    }
    // Images registered before (by an earlier run or another client) are
    // not in the include's reply: find them under the same roots.
    std::vector<std::string> queue;
    for (const Listed& l : images(e)) {
      // The first test passes over what the include's reply already named; without it those images
      // would be expected twice and queued here as well.
      if (run.Has(l.id) || std::none_of(roots.begin(), roots.end(), [&](auto& r) { return under(l.path, r); })) {
        continue;
      }
      // An image that already has a compressed size is entered as such and not queued; its ID is
      // kept for the comparison of settings below.
      if (l.compressedSize) {
        run.AddAlreadyCompressed(l.id, l.path, l.originalSize, *l.compressedSize);
        alreadyCompressed.insert(l.id);
      } else {
        run.Expect(l.id, l.path, l.originalSize);
        queue.push_back(l.id);
      }
    }
    if (!queue.empty()) {
      http::Json::Object queued{{"ids", http::Json::Array(queue.begin(), queue.end())}};
      // The flags go along here too, so images registered earlier are asked for with the same
      // settings as the newly included ones.
      if (!flags.empty()) queued["settings"] = flags;
      call(e, "POST", "/compress", queued);
    }
    // Left as they are; told apart when they were made otherwise than this
    // run would make them.
    otherSettings = madeOtherwise(e, alreadyCompressed, effectiveSettings(e, flags));

    std::string frame;
    while (!run.Done() && !Interrupted.load()) {
      // The short wait bounds how long an interrupt goes unnoticed and lets the elapsed time on
      // the live line move while no event comes.
      auto wait = events.Next(std::chrono::milliseconds(100), &frame);
      if (wait == EventStream::Wait::kFrame) {
        run.OnEvent(frame);
      } else if (wait == EventStream::Wait::kClosed) {
        // The outcomes still missing are read from the listing instead.
        std::map<std::string, int64_t> compressed;
        for (const Listed& l : images(e)) {
          if (l.compressedSize) compressed[l.id] = *l.compressedSize;
        }
        run.Settle(compressed);
      }
      display.update(run, elapsed(), false);
    }
    // The loop ends for one of two reasons; if the last outcome and the interrupt coincide, the
    // run counts as complete.
    interrupted = !run.Done();
  } catch (const Failure& f) {
    // Interrupted within a request: go on to the summary. Other failures leave the command here,
    // with no summary printed.
    if (f.status != kExitInterrupted) throw;
    interrupted = true;
  }
  events.Close();
  // Forced, so that a terminal shows the final counts even if the line was drawn less than 250 ms
  // ago.
  display.update(run, elapsed(), true);
  display.finish();

  if (json) {
    std::printf("%s\n", SummaryJson(run, elapsed(), interrupted, otherSettings).Dump().c_str());
  } else {
    if (run.Images().empty() && !interrupted) {
      std::printf("no PNG or JPEG images under the given paths\n");
      if (run.Skipped() > 0) std::fputs(SkippedLine(run.Skipped()).c_str(), stdout);
    } else {
      std::fputs(SummaryText(run, elapsed(), interrupted).c_str(), stdout);
    }
    if (otherSettings > 0) {
      std::printf("%zu image%s already compressed with other settings, left as %s: restore and compress again to "
                  "apply these\n",
                  otherSettings, otherSettings == 1 ? "" : "s", otherSettings == 1 ? "it is" : "they are");
    }
  }
  const Totals t = run.Count();
  if (interrupted) return kExitInterrupted;
  // An interrupt has outranked failures above. An unknown outcome weighs as much as a failed one,
  // so kExitOk means that neither was counted.
  return t.failed + t.unknown > 0 ? kExitFailed : kExitOk;
}

int settings(const Endpoint& e, const SettingsFlags& changes, bool json) {
  // Without changes this only reads. With them the reply to the POST is printed through the same
  // code as that to the GET.
  const boost::json::value now =
      changes.empty() ? call(e, "GET", "/settings") : call(e, "POST", "/settings", http::Json(changes));
  if (json) {
    std::printf("%s\n", boost::json::serialize(now).c_str());
    return kExitOk;
  }
  if (!now.is_object()) fail(kExitFailed, "the reply to /settings is not an object");
  // One a line, as the flags name them, so that a line reads as the flag that sets it.
  static constexpr std::pair<const char*, const char*> kNames[] = {
      {"keepDates", "keep-dates"}, {"mode", "mode"}, {"jpegQuality", "jpeg-quality"},
      {"pngQuality", "png-quality"}, {"stripLocation", "strip-location"}};
  // Members outside the table appear in the JSON form only. One that the reply lacks is passed
  // over rather than shown empty.
  for (const auto& [member, flag] : kNames) {
    const auto* v = now.get_object().if_contains(member);
    if (v == nullptr) continue;
    std::string text = v->is_bool() ? (v->get_bool() ? "on" : "off")
                       : v->is_string() ? std::string(v->get_string())
                                        : boost::json::serialize(*v);
    // The column of 15 holds the longest flag name, strip-location, which has 14 characters.
    std::printf("%-15s %s\n", flag, text.c_str());
  }
  return kExitOk;
}

int list(const Endpoint& e, const std::optional<std::string>& path, bool json) {
  // Without a path the root "/" lets every image through, as `under` accepts any path for it.
  const std::string root = path ? absolutePath(*path) : std::string("/");
  std::vector<Listed> shown;
  for (Listed& l : images(e)) {
    if (under(l.path, root)) shown.push_back(std::move(l));
  }
  if (json) {
    http::Json::Array a;
    for (const Listed& l : shown) {
      http::Json::Object o{{"id", l.id}, {"path", l.path}, {"originalSize", l.originalSize}};
      if (l.compressedSize) o["compressedSize"] = *l.compressedSize;
      a.emplace_back(std::move(o));
    }
    std::printf("%s\n", http::Json(http::Json::Object{{"files", std::move(a)}}).Dump().c_str());
    return kExitOk;
  }
  std::sort(shown.begin(), shown.end(), [](const Listed& a, const Listed& b) {
    // IDs are compared as numbers without converting them: the shorter string of digits is the
    // smaller one, so 9 comes before 10, which plain text order would turn round. The JSON form
    // above keeps the service's order.
    return a.id.size() != b.id.size() ? a.id.size() < b.id.size() : a.id < b.id;
  });
  // The headings are row 0, so they take part in the widths and are printed by the same loop as
  // the images.
  std::vector<std::array<std::string, 6>> rows{{"ID", "STATE", "ORIGINAL", "COMPRESSED", "SAVING", "PATH"}};
  for (const Listed& l : shown) {
    rows.push_back({l.id, l.compressedSize ? "compressed" : "original", HumanSize(l.originalSize),
                    l.compressedSize ? HumanSize(*l.compressedSize) : "-",
                    l.compressedSize ? Saving(l.originalSize, *l.compressedSize) : "-", l.path});
  }
  std::array<size_t, 6> width{};
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows) {
    // ID and the numbers align right, the words left; the path is last and unpadded.
    std::printf("%s\n", fmt::format("{:>{}}  {:<{}}  {:>{}}  {:>{}}  {:>{}}  {}", r[0], width[0], r[1], width[1], r[2],
                                    width[2], r[3], width[3], r[4], width[4], r[5])
                            .c_str());
  }
  return kExitOk;
}

// Asks for the compressed images among the keys, then checks a listing taken afterwards against
// what was asked. A key that names nothing, or an image still compressed, makes the exit status a
// failure, but neither stops the rest.
int restore(const Endpoint& e, const std::vector<std::string>& keys) {
  bool missing = false;
  std::vector<std::string> ids;
  size_t notCompressed = 0;
  for (const Listed& l : resolve(images(e), keys, &missing)) {
    if (l.compressedSize) ids.push_back(l.id);
    else ++notCompressed;
  }
  int status = missing ? kExitFailed : kExitOk;
  // The paths whose file had other names: restored at this name only.
  std::set<std::string> linked;
  if (!ids.empty()) {
    const boost::json::value reply = call(e, "POST", "/restore", idList(ids));
    const auto* list = reply.is_object() ? reply.get_object().if_contains("otherNamesCompressed") : nullptr;
    if (list != nullptr && list->is_array()) {
      for (const auto& p : list->get_array()) {
        // These entries are paths, not IDs, hence the lookup by path when the results are printed.
        if (p.is_string()) linked.emplace(p.get_string());
      }
    }
  }
  // The reply says nothing of each image: the listing shows which came back.
  std::map<std::string, Listed> after;
  for (Listed& l : images(e)) after[l.id] = std::move(l);
  size_t restored = 0;
  for (const std::string& id : ids) {
    auto it = after.find(id);
    if (it == after.end()) continue;  // removed meanwhile
    if (it->second.compressedSize) {
      std::fprintf(stderr, "compress-client: not restored (the cause is in the service's log): %s\n",
                   it->second.path.c_str());
      status = kExitFailed;
    } else {
      if (linked.count(it->second.path) != 0) {
        std::printf("restored: %s (at this name only: the file's other names keep the compressed version)\n",
                    it->second.path.c_str());
      } else {
        std::printf("restored: %s\n", it->second.path.c_str());
      }
      ++restored;
    }
  }
  std::printf("%zu restored, %zu not compressed\n", restored, notCompressed);
  return status;
}

// A query value, percent-encoded: paths may hold any byte.
std::string queryValue(std::string_view text) {
  std::string out;
  // Works byte by byte: a space becomes %20 and a two-byte UTF-8 é becomes %C3%A9. An & or = is
  // encoded too, so it cannot end the value early, while a slash may stand in a query as it is.
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '_' || ch == '.' || ch == '~' || ch == '/') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Null both for an absent member and for a value that is no object, so the helpers below work on a
// reply of any shape.
const boost::json::value* member(const boost::json::value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}
// Gives 0 for an absent member or one of another type, as textOf gives an empty string. Where
// absent must be told from 0, as with compressedSize in `originals`, `member` is used directly.
int64_t intOf(const boost::json::value& v, std::string_view name) {
  const auto* m = member(v, name);
  return m && m->is_int64() ? m->get_int64() : 0;
}
std::string textOf(const boost::json::value& v, std::string_view name) {
  const auto* m = member(v, name);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

int originals(const Endpoint& e, const std::optional<std::string>& folder, bool json) {
  // Every page, each asked for after the last path of the one before.
  const std::string base = "/originals?limit=1000" + (folder ? "&folder=" + queryValue(absolutePath(*folder)) : "");
  boost::json::array all;
  boost::json::value totals;
  std::string after;
  for (;;) {
    const boost::json::value page = call(e, "GET", base + (after.empty() ? "" : "&after=" + queryValue(after)));
    if (const auto* list = member(page, "originals"); list && list->is_array()) {
      for (const auto& o : list->get_array()) all.push_back(o);
    }
    // A later page's totals replace the earlier ones. If no page has any, the value stays null and
    // the counts at the end read as 0.
    if (const auto* t = member(page, "totals")) totals = *t;
    const auto* next = member(page, "next");
    // A page without a cursor is the last. A cursor equal to the one just sent also ends the loop,
    // which would otherwise ask for the same page for ever; as `after` starts empty, so does an
    // empty cursor on the first page.
    if (next == nullptr || !next->is_string() || next->get_string() == after) break;
    after = std::string(next->get_string());
  }
  // The pages are joined into one object, and the `next` cursors are left out of it.
  if (json) {
    boost::json::object reply;
    reply["originals"] = std::move(all);
    reply["totals"] = std::move(totals);
    std::printf("%s\n", boost::json::serialize(reply).c_str());
    return kExitOk;
  }
  if (all.empty()) std::printf("no originals are kept%s\n", folder ? " under that folder" : "");
  std::vector<std::array<std::string, 6>> rows{{"ORIGINAL", "COMPRESSED", "SAVING", "AT PATH", "COMPRESSED AT", "PATH"}};
  // The one empty entry belongs to the heading row and keeps notes[i] in step with rows[i].
  std::vector<std::vector<std::string>> notes(1);  // lines under each row
  for (const auto& o : all) {
    const int64_t before = intOf(o, "originalSize");
    const auto* size = member(o, "compressedSize");
    const bool compressed = size && size->is_int64();
    const auto* at = member(o, "atPath");
    const auto* pending = member(o, "pending");
    // A pending entry shows "not back" whatever its atPath says.
    std::string where = pending && pending->is_bool() && pending->get_bool() ? "not back"
                        : at && at->is_bool() && at->get_bool()               ? "yes"
                                                                             : "no";
    std::string when = textOf(o, "compressedAt");
    std::replace(when.begin(), when.end(), 'T', ' ');
    rows.push_back({HumanSize(before), compressed ? HumanSize(size->get_int64()) : "-",
                    compressed ? Saving(before, size->get_int64()) : "-", where, when.empty() ? "-" : when,
                    textOf(o, "path")});
    std::vector<std::string> lines;
    // Both lists have entries of the same form, so one loop makes the lines under the row, older
    // originals first and kept edits after them.
    for (const auto& [key, label] : {std::pair{"generations", "older original"}, std::pair{"edits", "kept edit"}}) {
      const auto* list = member(o, key);
      if (list == nullptr || !list->is_array()) continue;
      for (const auto& f : list->get_array()) {
        lines.push_back(fmt::format("{}: {} ({}, {})", label, textOf(f, "name"), HumanSize(intOf(f, "size")),
                                    textOf(f, "time")));
      }
    }
    notes.push_back(std::move(lines));
  }
  if (!all.empty()) {
    std::array<size_t, 6> width{};
    for (const auto& r : rows) {
      for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    }
    // Five columns with two spaces after each, so that the notes start under the path. With the
    // headings as the widest cells this is 8 + 10 + 6 + 7 + 13 + 10 = 54.
    const size_t indent = width[0] + width[1] + width[2] + width[3] + width[4] + 10;
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // The numbers align right, the words left; the path is last and unpadded.
      std::printf("%s\n", fmt::format("{:>{}}  {:>{}}  {:>{}}  {:<{}}  {:<{}}  {}", r[0], width[0], r[1], width[1],
                                      r[2], width[2], r[3], width[3], r[4], width[4], r[5])
                              .c_str());
      for (const std::string& line : notes[i]) std::printf("%*s%s\n", static_cast<int>(indent), "", line.c_str());
    }
  }
  // Taken from the service's totals, not from counting the rows, and printed even when no row was.
  const int64_t images = intOf(totals, "images");
  std::printf("%lld image%s, %s kept\n", static_cast<long long>(images), images == 1 ? "" : "s",
              HumanSize(intOf(totals, "bytesKept")).c_str());
  return kExitOk;
}

int restoreKept(const Endpoint& e, bool all, const std::vector<std::string>& folders) {
  http::Json::Object body;
  // With `all` set, the folders are ignored and not sent.
  if (all) {
    body["all"] = true;
  } else {
    http::Json::Array list;
    for (const std::string& f : folders) list.emplace_back(absolutePath(f));
    body["folders"] = std::move(list);
  }
  const boost::json::value reply = call(e, "POST", "/originals/restore", http::Json(std::move(body)));
  // Files can fail one by one within a reply of status 200, so the `failed` list decides the exit
  // status, while the number restored is the service's own count.
  size_t failures = 0;
  if (const auto* failed = member(reply, "failed"); failed && failed->is_array()) {
    for (const auto& f : failed->get_array()) {
      std::fprintf(stderr, "compress-client: not restored: %s: %s\n", textOf(f, "path").c_str(),
                   textOf(f, "error").c_str());
      ++failures;
    }
  }
  std::printf("%lld restored", static_cast<long long>(intOf(reply, "restored")));
  if (failures > 0) std::printf(", %zu not (see above)", failures);
  std::printf("\n");
  return failures > 0 ? kExitFailed : kExitOk;
}

int remove(const Endpoint& e, const std::vector<std::string>& keys) {
  bool missing = false;
  std::vector<std::string> ids;
  for (const Listed& l : resolve(images(e), keys, &missing)) ids.push_back(l.id);
  // An empty ID list is not sent. The number printed below is that of the IDs asked for; a reply
  // without status 200 has already thrown by then.
  if (!ids.empty()) call(e, "POST", "/remove", idList(ids));
  std::printf("%zu removed (their files stay as they are)\n", ids.size());
  return missing ? kExitFailed : kExitOk;
}

int thumbnail(const Endpoint& e, const std::string& key, const std::string& file) {
  std::string id = key;
  // A path must match exactly here, unlike in `restore` and `remove`, where a folder stands for
  // the images under it: a thumbnail belongs to one image.
  if (!isID(key)) {
    const std::string path = absolutePath(key);
    id.clear();
    for (const Listed& l : images(e)) {
      if (l.path == path) id = l.id;
    }
    if (id.empty()) fail(kExitFailed, fmt::format("no registered image is at {}", path));
  }
  Reply reply;
  const std::string target = fmt::format("/image/{}/thumbnail", id);
  // Calls Fetch itself because `call` insists on a JSON reply, and this one is written out as raw
  // bytes.
  if (util::Error err = Fetch(e, "GET", target, "", &reply, &Interrupted)) failRequest(err);
  if (reply.status == 404) fail(kExitFailed, fmt::format("no image has the ID {} (or its file is gone)", id));
  if (reply.status != 200) fail(kExitFailed, fmt::format("the service answered GET {} with status {}", target, reply.status));
  // Nothing else is printed to standard output on this way, so the picture can be piped into
  // another program.
  if (file == "-") {
    std::fwrite(reply.body.data(), 1, reply.body.size(), stdout);
    return kExitOk;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reply.body.data(), static_cast<std::streamsize>(reply.body.size()));
  // Closed before the test because buffered bytes may be written only now, and a full disk would
  // go unseen otherwise.
  out.close();
  if (!out) fail(kExitFailed, fmt::format("cannot write {}", file));
  return kExitOk;
}

// Runs a command, turning a Failure into its message and status.
template <typename F>
int guarded(F&& command) {
  // Only a Failure is caught; exceptions of other types pass through to the caller.
  try {
    return command();
  } catch (const Failure& f) {
    // Standard output goes first so that, where both streams reach the same place, results printed
    // before the failure stand above its message.
    std::fflush(stdout);
    std::fprintf(stderr, "compress-client: %s\n", f.message.c_str());
    return f.status;
  }
}

}  // namespace

// The capture by reference holds because the command has finished before `guarded` returns; the
// wrappers below rely on the same.
int Compress(const Endpoint& e, const std::vector<std::string>& paths, bool json, const SettingsFlags& settings) {
  return guarded([&] { return compress(e, paths, json, settings); });
}
int Settings(const Endpoint& e, const SettingsFlags& changes, bool json) {
  return guarded([&] { return settings(e, changes, json); });
}
int List(const Endpoint& e, const std::optional<std::string>& path, bool json) {
  return guarded([&] { return list(e, path, json); });
}
int Restore(const Endpoint& e, const std::vector<std::string>& keys) {
  return guarded([&] { return restore(e, keys); });
}
int Originals(const Endpoint& e, const std::optional<std::string>& folder, bool json) {
  return guarded([&] { return originals(e, folder, json); });
}
int RestoreKept(const Endpoint& e, bool all, const std::vector<std::string>& folders) {
  return guarded([&] { return restoreKept(e, all, folders); });
}
int Remove(const Endpoint& e, const std::vector<std::string>& keys) {
  return guarded([&] { return remove(e, keys); });
}
int Thumbnail(const Endpoint& e, const std::string& key, const std::string& file) {
  return guarded([&] { return thumbnail(e, key, file); });
}

}  // namespace client
