/*
 * Answers a request with a file's bytes: it opens and stats the file, tests the conditional
 * headers, picks a content type, parses the ranges, then writes the whole file, one range or a
 * multipart body. The order matters: a failed condition ends the reply before content is read, and
 * If-Range can empty the range view before it is parsed. Headers and status are set before the
 * first body write. Reads use explicit offsets, so sniffing and several ranges share one
 * descriptor without moving a file position.
 */
#include "app/web/http/file_reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/util/file.h"
#include "app/web/http/content_type.h"
#include "app/web/http/context.h"
#include "app/web/http/http_date.h"

namespace http {
namespace {

constexpr size_t kChunk = 64 * 1024;

// A non-empty slice of the file: ParseRanges stores only slices with length above zero that end
// within the size.
struct Range {
  int64_t start;
  int64_t length;
  std::string ContentRange(int64_t size) const {
    // The last position is inclusive: start 0 and length 100 of 500 bytes give "bytes 0-99/500".
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// kNoOverlap means the header was well formed but no requested range touches the file; kInvalid
// means it could not be parsed.
enum class RangeResult { kOk, kInvalid, kNoOverlap };

void ServeError(Context& c, int code, std::string_view text) {
  Headers& h = c.ResponseHeaders();
  // A length set earlier for other content would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  c.Status(code);
  c.Write(text);
}

bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The pointer test rejects trailing text such as "12x", and ec rejects overflow. A leading minus
  // is accepted, so callers check the sign.
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Parses a Range header ("bytes=0-99,-500") against a file of `size` bytes.
RangeResult ParseRanges(std::string_view rangeHeader, int64_t size, std::vector<Range>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (rangeHeader.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
  rangeHeader.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  for (;;) {
    size_t comma = rangeHeader.find(',');
    std::string_view ra = TrimBlanks(rangeHeader.substr(0, comma));
    // Empty items are skipped, so "bytes=" alone yields kOk with no ranges and the whole file is
    // sent.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = TrimBlanks(ra.substr(0, dash)), last = TrimBlanks(ra.substr(dash + 1));
      int64_t a = 0, b = 0;
      if (first.empty()) {
        // A suffix: the last `b` bytes.
        if (!ParseInt(last, &b) || b < 0) return RangeResult::kInvalid;
        // A suffix longer than the file means all of it: "-500" of 200 bytes becomes start 0,
        // length 200.
        if (b > size) b = size;
        if (b == 0) {
          noOverlap = true;
        } else {
          out->push_back({size - b, b});
        }
      } else {
        if (!ParseInt(first, &a) || a < 0) return RangeResult::kInvalid;
        // A start past the end drops only this range; the request fails for it only if no other
        // range fits.
        if (a >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          out->push_back({a, size - a});
        } else {
          if (!ParseInt(last, &b) || b < a) return RangeResult::kInvalid;
          // The end is clamped to the last byte: "100-999" of 500 bytes gives b = 499 and length
          // 400.
          if (b >= size) b = size - 1;
          out->push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rangeHeader.remove_prefix(comma + 1);
  }
  if (out->empty() && noOverlap) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// Sends `length` bytes of `fd` from `start`. Returns false when the file or
// the connection failed; the reply is then short and the server closes.
bool SendRange(Context& c, int fd, int64_t start, int64_t length) {
  std::string buf(kChunk, '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kChunk));
    ssize_t n = ::pread(fd, buf.data(), want, start);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after fstat, so the
    // announced length cannot be met.
    if (n <= 0) return false;
    if (!c.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    start += n;
    length -= n;
  }
  return true;
}

std::string Boundary() {
  std::random_device rd;
  std::string out;
  // Padding each value to eight hex digits gives a boundary of 32 characters.
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

// kNone covers an absent header and a date that does not parse; only kFalse stops the request.
enum class Cond { kNone, kTrue, kFalse };

// Preconditions of a resource that has a modification time and no entity
// tag. Returns the status that ends the request (304, 412), or 0 to go on;
// clears `range` when If-Range does not hold.
int CheckPreconditions(const Request& req, std::time_t mtime, std::string_view* range) {
  const Headers& h = req.headers;
  bool getOrHead = req.method == "GET" || req.method == "HEAD";
  Cond ch = Cond::kNone;
  if (std::string_view im = h.Get("If-Match"); !im.empty()) {
    // Without an entity tag, a specific tag can never match, so anything but "*" ends in 412.
    ch = TrimBlanks(im) == "*" ? Cond::kTrue : Cond::kFalse;
  } else if (std::string_view ius = h.Get("If-Unmodified-Since"); !ius.empty() && mtime != 0) {
    if (auto t = ParseHttpDate(ius)) ch = mtime <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (ch == Cond::kFalse) return 412;

  // When If-None-Match is present, If-Modified-Since is not consulted, even if the former does not
  // match.
  if (std::string_view inm = h.Get("If-None-Match"); !inm.empty()) {
    // Only "*" can match: this resource has no entity tag.
    if (TrimBlanks(inm) == "*") return getOrHead ? 304 : 412;
  } else if (std::string_view ims = h.Get("If-Modified-Since"); getOrHead && !ims.empty() && mtime != 0) {
    if (auto t = ParseHttpDate(ims); t && mtime <= *t) return 304;
  }

  if (std::string_view ir = h.Get("If-Range"); !range->empty() && getOrHead && !ir.empty()) {
    // A quoted or "W/" value is an entity tag, which cannot match here. A date must equal the
    // modification time exactly, unlike the ordered comparisons above; otherwise the emptied range
    // makes ServeFile send the whole file.
    auto t = (ir.front() == '"' || ir.substr(0, 2) == "W/") ? std::nullopt : ParseHttpDate(ir);
    if (!t || *t != mtime) *range = {};
  }
  return 0;
}

}  // namespace

void ServeFile(Context& c, const std::string& path) {
  const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));  // closed on every way out
  if (!file.Valid()) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return ServeError(c, 404, "404 page not found\n");
    if (err == EACCES || err == EPERM) return ServeError(c, 403, "403 Forbidden\n");
    return ServeError(c, 500, "500 Internal Server Error\n");
  }
  const int fd = file.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ServeError(c, 500, "500 Internal Server Error\n");
  // Directories are not files of this service; listing them would leak names.
  if (S_ISDIR(st.st_mode)) return ServeError(c, 404, "404 page not found\n");
  const int64_t size = st.st_size;
  // HTTP dates carry whole seconds, so the fraction is dropped to let a client's echoed
  // Last-Modified compare equal.
  const std::time_t mtime = st.st_mtim.tv_sec;

  Headers& h = c.ResponseHeaders();
  if (mtime != 0) h.Set("Last-Modified", FormatHttpDate(mtime));
  std::string_view range = c.Req().headers.Get("Range");
  if (int code = CheckPreconditions(c.Req(), mtime, &range); code != 0) {
    if (code == 304) {
      h.Del("Content-Type");
      h.Del("Content-Length");
    }
    c.Status(code);
    return;
  }

  std::string ctype;
  if (std::string_view known = TypeByExtension(path); !known.empty()) {
    ctype = known;
  } else {
    std::string head(kSniffLen, '\0');
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    if (n < 0) return ServeError(c, 500, "500 Internal Server Error\n");
    head.resize(static_cast<size_t>(n));
    ctype = DetectContentType(head);
  }
  // A type already set on the reply wins over the detected one.
  if (!h.Has("Content-Type")) h.Set("Content-Type", ctype);

  std::vector<Range> ranges;
  if (!range.empty()) {
    RangeResult r = ParseRanges(range, size, &ranges);
    if (r == RangeResult::kInvalid) return ServeError(c, 416, "invalid range\n");
    if (r == RangeResult::kNoOverlap) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      return ServeError(c, 416, "invalid range: failed to overlap\n");
    }
    // For example, "bytes=0-,0-" on a 100-byte file sums to 200, so the ranges are dropped and the
    // reply is a plain 200.
    int64_t sum = 0;
    for (const Range& ra : ranges) sum += ra.length;
    // Overlapping ranges could multiply the transfer; serve the file once instead.
    if (sum > size) ranges.clear();
  }

  h.Set("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const Range& ra = ranges.front();
    h.Set("Content-Range", ra.ContentRange(size));
    h.Set("Content-Length", std::to_string(ra.length));
    c.Status(206);
    if (c.Req().method != "HEAD") SendRange(c, fd, ra.start, ra.length);
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = Boundary();
    // Part heads are built before anything is sent, because Content-Length must count them, the
    // range bytes and the closing boundary.
    std::vector<std::string> partHeads;
    int64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // Each part after the first starts with a line break that separates its boundary from the
      // preceding bytes.
      partHeads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i ? "\r\n" : "",
                                      boundary, ranges[i].ContentRange(size), ctype));
      total += static_cast<int64_t>(partHeads.back().size()) + ranges[i].length;
    }
    const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    total += static_cast<int64_t>(tail.size());
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.Set("Content-Length", std::to_string(total));
    c.Status(206);
    if (c.Req().method == "HEAD") return;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // Stops at the first failure, since sending another part after a short one would break the
      // announced framing.
      if (!c.Write(partHeads[i]) || !SendRange(c, fd, ranges[i].start, ranges[i].length)) return;
    }
    c.Write(tail);
    return;
  }
  h.Set("Content-Length", std::to_string(size));
  c.Status(200);
  if (c.Req().method != "HEAD" && size > 0) SendRange(c, fd, 0, size);
}

}  // namespace http
