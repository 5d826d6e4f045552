/*
 * Decides whether a request may become a WebSocket connection, builds the reply bytes for either
 * answer, and then encodes outgoing frames and parses incoming ones. The functions do no I/O: they
 * return or append bytes, or take them from the front of a view the caller owns. State between
 * calls lives in ClientFrameReader alone, which walks frame by frame through whatever pieces it is
 * fed. A data frame's payload is dropped as it comes, while a control frame waits in the caller's
 * buffer until it is complete.
 */
#include "app/web/ws_protocol.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "app/web/http/context.h"

namespace web {
namespace {

// Calls `f` with each non-empty, trimmed element of the comma-separated lists
// in every value of the header `name`.
template <typename F>
void forEachToken(const http::Request& req, std::string_view name, F f) {
  for (std::string_view value : req.headers.Values(name)) {
    while (!value.empty()) {
      // Elements may be empty: "a, ,b" calls `f` with "a" and "b" only. Without a comma the rest
      // of the value is the last element, and the empty view set below ends the loop.
      size_t comma = value.find(',');
      std::string_view token = http::TrimBlanks(value.substr(0, comma));
      if (!token.empty()) f(token);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
}

// Matches one element of a list, so a Connection header of "keep-alive, Upgrade" has the token
// "upgrade".
bool hasToken(const http::Request& req, std::string_view name, std::string_view token) {
  bool found = false;
  forEachToken(req, name, [&](std::string_view t) { found = found || http::EqualFold(t, token); });
  return found;
}

// An absolute URI ("scheme:rest") or an absolute path ("/..."), with no blank
// or control byte anywhere.
bool parsesAsOrigin(std::string_view s) {
  if (s.empty()) return false;
  // The cast matters where char is signed: a byte above 0x7f would be negative there and pass for
  // a control byte.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return false;
  }
  if (s.front() == '/') return true;
  size_t colon = s.find(':');
  // "null" ends here for want of a colon, and ":rest" because its scheme would be empty, on which
  // front() below must not be called.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = s.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Codes a peer may send in a close frame (RFC 6455 section 7.4); the others
// are reserved or only for local use.
bool validCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

std::optional<HandshakeRefusal> CheckHandshake(const http::Request& req, bool originPasses, std::string* protocol) {
  // Cleared first so that a refusal leaves no earlier sub-protocol behind.
  protocol->clear();
  if (req.version < 11 || !hasToken(req, "Upgrade", "websocket") || !hasToken(req, "Connection", "upgrade")) {
    return HandshakeRefusal{400, "", kErrNotWebSocket};
  }
  if (http::TrimBlanks(req.headers.Get("Sec-WebSocket-Key")).empty()) {
    return HandshakeRefusal{400, "", kErrBadChallenge};
  }
  if (req.headers.Get("Sec-WebSocket-Version") != "13") {
    return HandshakeRefusal{400, "Sec-WebSocket-Version: 13", kErrBadVersion};
  }
  std::vector<std::string_view> origins = req.headers.Values("Origin");
  // The empty test is needed because all_of is true for no values at all. With several Origin
  // headers, a single one that does not parse refuses the request.
  if (!originPasses || origins.empty() || !std::all_of(origins.begin(), origins.end(), [](std::string_view o) {
        return parsesAsOrigin(http::TrimBlanks(o));
      })) {
    return HandshakeRefusal{403, "", ""};
  }
  // The first name is stored while the counting goes on; a second one, in the same header or a
  // repeated one, clears it again and refuses the request.
  int protocols = 0;
  forEachToken(req, "Sec-WebSocket-Protocol", [&](std::string_view t) {
    if (++protocols == 1) protocol->assign(t);
  });
  if (protocols > 1) {
    protocol->clear();
    return HandshakeRefusal{400, "", ""};
  }
  return std::nullopt;
}

std::string RefusalBytes(const HandshakeRefusal& r) {
  // ReplyHead takes fields, so the header line is split at its first colon; the count of 0 or 1
  // below leaves the field out when there is no line.
  const size_t colon = r.extraHeader.find(':');
  const http::Field extra{r.extraHeader.substr(0, colon),
                          colon == std::string_view::npos ? "" : http::TrimBlanks(r.extraHeader.substr(colon + 1))};
  return http::ReplyHead(r.status, {&extra, r.extraHeader.empty() ? 0u : 1u}).append(r.text);
}

std::string SwitchingProtocolsBytes(std::string_view accept, std::string_view protocol) {
  const http::Field fields[] = {{"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Accept", accept},
                                {"Sec-WebSocket-Protocol", protocol}};
  // The sub-protocol stands last so that a count of 3 instead of 4 leaves it off.
  return http::ReplyHead(101, {fields, protocol.empty() ? 3u : 4u});
}

void AppendFrame(std::string& out, Opcode op, std::string_view payload) {
  out += static_cast<char>(0x80 | static_cast<uint8_t>(op));
  const uint64_t n = payload.size();
  // The length takes the shortest of three forms: 125 is the single byte 125, 300 is 126 followed
  // by 1 and 44, and 65536 is 127 followed by eight bytes, highest first.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out.append(payload);
}

void AppendCloseFrame(std::string& out, uint16_t code) {
  char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  AppendFrame(out, Opcode::kClose, code == 0 ? std::string_view() : std::string_view(payload, 2));
}

ClientFrameReader::Result ClientFrameReader::Next(std::string_view* in) {
  auto of = [](Kind kind) {
    Result r;
    r.kind = kind;
    return r;
  };
  auto violation = [&](std::string_view what, bool unmasked = false) {
    Result r = of(Kind::kProtocolError);
    r.error = what;
    r.unmasked = unmasked;
    return r;
  };
  for (;;) {
    // Payload of a data frame whose header was consumed before. It may span many calls; while
    // bytes are missing, the default result kNeedMore goes back with `*in` emptied.
    if (skip_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, in->size()));
      in->remove_prefix(n);
      skip_ -= n;
      if (skip_ > 0) return {};
    }
    // Reached only with the payload fully skipped, so a message is reported after its last byte,
    // and at once for an empty final frame.
    if (skipEndsMessage_) {
      skipEndsMessage_ = false;
      return of(Kind::kMessage);
    }
    if (in->size() < 2) return {};

    const auto b0 = static_cast<uint8_t>((*in)[0]), b1 = static_cast<uint8_t>((*in)[1]);
    const bool fin = (b0 & 0x80) != 0, masked = (b1 & 0x80) != 0;
    const uint8_t op = b0 & 0x0f, len7 = b1 & 0x7f;
    const bool control = op >= 8;
    // Everything that the first two bytes tell is checked at once, so a bad
    // frame is refused before its payload is waited for.
    if ((b0 & 0x70) != 0) return violation("reserved bits set");
    if (!masked) return violation("frame not masked", true);
    if (control) {
      if (op > static_cast<uint8_t>(Opcode::kPong)) return violation("unknown opcode");
      if (!fin) return violation("fragmented control frame");
      if (len7 > 125) return violation("control frame too long");
    } else {
      if (op > static_cast<uint8_t>(Opcode::kBinary)) return violation("unknown opcode");
      if (op == 0 && !inMessage_) return violation("continuation without a message");
      if (op != 0 && inMessage_) return violation("message inside a fragmented message");
    }
    const size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const size_t headerLen = 2 + lengthBytes + 4;
    // Nothing of this frame has been consumed yet, so the caller can feed the same bytes again
    // with more behind them.
    if (in->size() < headerLen) return {};
    uint64_t len = len7;
    if (lengthBytes > 0) {
      len = 0;
      for (size_t i = 0; i < lengthBytes; ++i) len = (len << 8) | static_cast<uint8_t>((*in)[2 + i]);
      if (len >> 63) return violation("bad payload length");
    }

    if (control) {
      // A control payload has at most 125 bytes by now, so a whole frame is no longer than 2 + 4 +
      // 125 = 131 bytes.
      if (in->size() < headerLen + len) return {};
      const char* mask = in->data() + 2 + lengthBytes;
      std::string payload(in->substr(headerLen, len));
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      in->remove_prefix(headerLen + len);
      switch (static_cast<Opcode>(op)) {
        case Opcode::kPing: {
          Result r = of(Kind::kPing);
          r.payload = std::move(payload);
          return r;
        }
        case Opcode::kPong:
          return of(Kind::kPong);
        case Opcode::kClose: {
          // A close payload is empty or starts with a two-byte code, so a single byte is
          // malformed. With an empty one the code stays 0.
          if (payload.size() == 1) return violation("bad close payload");
          Result r = of(Kind::kClose);
          if (payload.size() >= 2) {
            r.code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
            if (!validCloseCode(r.code)) return violation("bad close code");
          }
          return r;
        }
        default:
          return violation("unknown opcode");
      }
    }

    // A continuation adds to the message's sum, a first frame starts it anew. The check comes
    // before the payload is skipped: with a limit of 1048576, fragments of 700000 and 400000 bytes
    // are refused at the second header.
    messageBytes_ = (op == 0 ? messageBytes_ : 0) + len;
    if (messageBytes_ > maxMessage_) {
      Result r = of(Kind::kTooBig);
      r.error = "message too big";
      return r;
    }
    // Control frames return above without touching these fields, so a ping between two fragments
    // leaves the message's state intact.
    inMessage_ = !fin;
    in->remove_prefix(headerLen);
    skip_ = len;
    skipEndsMessage_ = fin;
  }
}

}  // namespace web
