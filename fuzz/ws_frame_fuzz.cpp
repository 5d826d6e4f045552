// The reader of client WebSocket frames, fed the way the connection feeds it:
// bytes as they arrive, the unconsumed start of a frame kept and fed again.
// Whatever the pieces, the results must be those of the bytes fed whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/ws.h"
#include "app/web/ws_protocol.h"
#include "fuzz_check.h"

namespace {

using Reader = web::ClientFrameReader;

struct Seen {
  Reader::Kind kind;
  std::string payload;
  uint16_t code;
  bool unmasked;
  bool operator==(const Seen&) const = default;
};

// Feeds `bytes` in pieces of the sizes `pieces` cycles through (whole when
// empty) and returns the results up to the first that ends the reading.
std::vector<Seen> read(std::string_view bytes, std::string_view pieces, uint64_t limit) {
  Reader reader(limit);
  std::vector<Seen> seen;
  std::string unparsed;
  size_t next = 0;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = pieces.empty() ? bytes.size() : static_cast<uint8_t>(pieces[next++ % pieces.size()]) % 64 + 1;
    n = std::min(n, bytes.size() - at);
    unparsed.append(bytes.substr(at, n));
    at += n;
    std::string_view in(unparsed);
    for (;;) {
      const size_t before = in.size();
      Reader::Result r = reader.Next(&in);
      FUZZ_CHECK(in.size() <= before);
      if (r.kind == Reader::Kind::kNeedMore) break;
      FUZZ_CHECK(r.kind == Reader::Kind::kPing || r.payload.empty());
      FUZZ_CHECK(r.payload.size() <= 125);  // a control frame's payload
      seen.push_back({r.kind, r.payload, r.code, r.unmasked});
      if (r.kind != Reader::Kind::kPing && r.kind != Reader::Kind::kPong) return seen;
    }
    unparsed.erase(0, unparsed.size() - in.size());
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: the message limit; the next eight: piece sizes; the rest: frames.
  if (size < 9) return 0;
  const uint64_t limit = data[0] % 2 == 0 ? web::kMaxClientMessageBytes : data[0];
  std::string_view pieces(reinterpret_cast<const char*>(data + 1), 8);
  std::string_view bytes(reinterpret_cast<const char*>(data + 9), size - 9);
  FUZZ_CHECK(read(bytes, pieces, limit) == read(bytes, {}, limit));
  return 0;
}
