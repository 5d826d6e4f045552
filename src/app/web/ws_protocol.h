// The server side of the WebSocket protocol (RFC 6455), without any I/O: the
// checks of an upgrade request, the reader of the frames a client sends and
// the encoding of the frames the server sends. ws.cpp drives them over a
// connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/web/http/request.h"

namespace web {

inline constexpr std::string_view kErrNotWebSocket = "not websocket protocol";
inline constexpr std::string_view kErrBadChallenge = "mismatch challenge/response";
inline constexpr std::string_view kErrBadVersion = "missing or bad WebSocket Version";

/// Why an upgrade request is refused, written straight onto the connection.
struct HandshakeRefusal {
  int status;                    // 400 or 403.
  std::string_view extraHeader;  // A whole header line without CRLF, or "".
  std::string_view text;         // The body, or "".
};

/// Checks an upgrade request, in this order:
/// 1. an HTTP/1.1 request whose Upgrade is "websocket" and whose Connection
///    has the token "upgrade" (letter case ignored), else 400 kErrNotWebSocket;
/// 2. a non-empty Sec-WebSocket-Key, else 400 kErrBadChallenge;
/// 3. Sec-WebSocket-Version exactly "13", else 400 kErrBadVersion with the
///    header "Sec-WebSocket-Version: 13";
/// 4. an Origin that parses as an absolute URI or an absolute path and that
///    the server's Origin policy lets through (`originPasses`, from
///    http::Guard::CheckOrigin), else 403 (so no Origin, "null", another
///    port's page and an extension are refused);
/// 5. at most one sub-protocol in Sec-WebSocket-Protocol, else 400.
/// On success returns nullopt and stores the requested sub-protocol (or "")
/// in `*protocol`.
std::optional<HandshakeRefusal> CheckHandshake(const http::Request& req, bool originPasses, std::string* protocol);

/// The bytes of a refusal: "HTTP/1.1 %03d %s\r\n", the extra header line if
/// any, an empty line, then the text.
std::string RefusalBytes(const HandshakeRefusal& r);

/// The 101 reply accepting the upgrade with `accept` as Sec-WebSocket-Accept,
/// echoing `protocol` when it is not empty. No extensions.
std::string SwitchingProtocolsBytes(std::string_view accept, std::string_view protocol);

/// Frame opcodes (RFC 6455 section 5.2).
enum class Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

/// Close status codes the server sends.
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseTooBig = 1009;

/// Appends one unmasked frame with the final-fragment flag set, as a server
/// sends it. REQUIRES: a control frame's payload is at most 125 bytes.
void AppendFrame(std::string& out, Opcode op, std::string_view payload);
/// Appends a close frame carrying `code` (none when `code` is 0).
void AppendCloseFrame(std::string& out, uint16_t code);

/// Reads the frames a client sends, fed in arbitrary pieces. Data payloads
/// are skipped, not kept: the service only needs to know that a message came.
class ClientFrameReader {
 public:
  enum class Kind {
    kNeedMore,       // Everything usable was consumed; feed more bytes.
    kMessage,        // A whole data message (text, binary or fragmented) arrived.
    kPing,           // A ping; `payload` holds its payload.
    kPong,           // A pong.
    kClose,          // A close frame; `code` is the code to answer with (0: none).
    kProtocolError,  // A violation; answer with a close 1002 and stop reading.
    kTooBig,         // A message over the limit; answer with a close 1009.
  };
  struct Result {
    Kind kind = Kind::kNeedMore;
    std::string payload;     // kPing only.
    uint16_t code = 0;       // kClose only.
    std::string_view error;  // kProtocolError, kTooBig: what was wrong.
    bool unmasked = false;   // kProtocolError: the frame had no masking key.
  };

  explicit ClientFrameReader(uint64_t maxMessageBytes) : maxMessage_(maxMessageBytes) {}

  /// Consumes bytes from the front of `*in` up to and including the first
  /// frame that yields a result other than kNeedMore, and returns it. On
  /// kNeedMore, what is left in `*in` is the start of a frame header or of a
  /// control frame: keep it and feed it again with the bytes that follow.
  /// After kProtocolError or kTooBig the reader must not be used again.
  Result Next(std::string_view* in);

 private:
  const uint64_t maxMessage_;
  uint64_t skip_ = 0;            // Data payload bytes still to skip.
  bool skipEndsMessage_ = false; // The frame being skipped is the message's last.
  bool inMessage_ = false;       // A fragmented data message has started.
  uint64_t messageBytes_ = 0;    // Payload bytes of the current message so far.
};

}  // namespace web
