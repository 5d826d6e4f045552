// The request context: the per-request state handed to every function of a
// route's chain, and the reply model.
//
// Reply model: setting a status only records it. The status line and headers
// go out with the first body byte, or, when no body is written, once the
// chain has returned; until then a later status replaces an earlier one.
//
// Usage in a handler:
//
//   void Image(http::Context& c) {
//     std::string_view id = c.Param("id");
//     if (id.empty()) return c.AbortWithError(404, util::Error("image not found"));
//     c.File(path);
//   }
#pragma once

#include <functional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"
#include "app/web/http/bind.h"
#include "app/web/http/headers.h"
#include "app/web/http/json.h"
#include "app/web/http/request.h"
#include "app/web/http/route_tree.h"

namespace http {

class Context;
class Engine;
/// The connection of a request handed over for a protocol switch (WebSocket).
/// Defined in raw_conn.h, which carries the network library's types and is
/// meant only for the translation units that speak to the socket.
struct RawConn;

/// A route handler or a layer. A layer runs the rest of the chain with Next().
using HandlerFunc = std::function<void(Context&)>;

enum class ErrorKind {
  kBind,     // Recorded by JSON binding; not listed in the request log.
  kPrivate,  // Recorded by AbortWithError; listed under the request log line.
};

struct RequestError {
  std::string message;
  ErrorKind kind;
};

/// Where the bytes of a reply go; the server implements it over a connection.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  /// Sends `data` after everything sent before. Returns false once the
  /// connection has failed; later sends do nothing.
  virtual bool Send(std::string_view data) = 0;
  /// The connection for a protocol switch, or null when this writer has none.
  virtual RawConn* TakeOver() = 0;
};

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- The request.

  const Request& Req() const { return req_; }
  /// The route parameter `name` (without ':'), or "" when the route has none.
  std::string_view Param(std::string_view name) const;
  const Params& AllParams() const { return params_; }

  /// Fills `record` from the JSON body; the record lists its fields with a
  /// method `Fields()` returning a container of BindField. On failure records
  /// status 400 and the error (kind bind) and returns it; see DecodeJson for
  /// the decoding rules.
  template <typename Record>
  [[nodiscard]] util::Error BindJSON(Record& record) {
    auto fields = record.Fields();
    return BindJSONFields(std::span<const BindField>(fields.data(), fields.size()));
  }
  [[nodiscard]] util::Error BindJSONFields(std::span<const BindField> fields);

  // ---- The reply.

  /// Records `code` as the reply's status. After the status line was written
  /// a different code is ignored (with a warning in debug mode).
  void Status(int code);
  int RecordedStatus() const { return status_; }
  /// Returns true iff the status can no longer change (a body byte was written
  /// or the chain has ended).
  bool Written() const { return written_; }

  /// The reply's header fields; changes after the status line went out are lost.
  Headers& ResponseHeaders() { return resHeaders_; }
  void SetHeader(std::string_view name, std::string_view value) { resHeaders_.Set(name, value); }

  /// Writes body bytes. Without a Content-Length header the body is buffered
  /// and sent with its length when the chain ends (chunked when it grows
  /// large); with one, the head goes out at once and the bytes stream. A
  /// missing Content-Type is sniffed from the first bytes. Returns false once
  /// the connection has failed.
  bool Write(std::string_view data);

  /// Records `status`, sets Content-Type "application/json; charset=utf-8"
  /// unless already set, and writes `value` as compact JSON plus a newline.
  void JSON(int status, const Json& value);

  /// Serves the file at `path` (content type, byte ranges, conditional
  /// requests, 403/404/500 texts on open failure); returns when the whole
  /// reply has been written or the connection failed. See file_reply.h.
  void File(const std::string& path);

  // ---- The chain.

  /// Runs the rest of the chain (used by layers).
  void Next();
  /// Stops the chain: functions after the current one are not run.
  void Abort() { aborted_ = true; }
  void AbortWithStatus(int code) {
    Status(code);
    Abort();
  }
  /// Records `code` and `err` (kind private) and aborts. Writes no body.
  void AbortWithError(int code, const util::Error& err);
  bool IsAborted() const { return aborted_; }

  void AddError(std::string message, ErrorKind kind) { errors_.push_back({std::move(message), kind}); }
  const std::vector<RequestError>& Errors() const { return errors_; }

  /// Returns true iff the request's Origin headers pass the Origin policy
  /// (Guard::CheckOrigin; also true without Origin). Set by the request
  /// checks, before the handler runs.
  bool OriginPasses() const { return originPasses_; }

  // ---- Protocol switch.

  /// Takes the connection over (for a WebSocket upgrade). From then on the
  /// framework writes nothing for this request and closes the connection when
  /// the chain has returned; the caller owns all I/O until it returns.
  /// Returns null when a reply has already started or the server offers no
  /// connection.
  RawConn* TakeOver();
  bool TakenOver() const { return takenOver_; }

  /// REQUIRES: called by the server only. Returns true iff the connection must
  /// be closed after this reply.
  bool CloseAfterReply() const { return closeAfter_ || failed_; }

 private:
  friend class Engine;

  // Prepares for a new request whose fields the server has filled in req_.
  void begin(ResponseWriter* out, bool closeAfter);
  void runChain(const std::vector<HandlerFunc>* layers, const HandlerFunc* gate, const HandlerFunc* handler);
  // Sends what is still pending: the head if not yet sent, the buffered body,
  // the end of a chunked body.
  void finish();
  // Sends the status line and fields, as Beast writes them, then the
  // buffered body iff `withBody`. Returns false once the connection failed.
  bool sendHead(bool chunked, bool withBody);
  bool sendBody(std::string_view data);
  Request& mutableRequest() { return req_; }

  Request req_;
  Params params_;
  int status_ = 200;
  bool written_ = false;     // The status is final.
  bool headSent_ = false;    // The status line and headers are on the wire.
  bool chunked_ = false;     // The body goes out in chunked encoding.
  bool closeAfter_ = false;  // The connection closes after this reply.
  bool failed_ = false;      // A send failed; nothing more goes out.
  bool aborted_ = false;
  bool takenOver_ = false;
  bool ownOriginCheck_ = false;  // The route applies the Origin policy itself.
  bool originPasses_ = false;    // The Origin policy's verdict (see OriginPasses).
  int64_t declaredLength_ = -1;  // Content-Length of a streamed body, or -1.
  int64_t bodySent_ = 0;         // Body bytes sent so far.
  std::string body_;             // Buffered body not yet sent.
  std::string wire_;             // The bytes of the last head sent (with its body when buffered).
  Headers resHeaders_;
  std::vector<RequestError> errors_;

  ResponseWriter* out_ = nullptr;
  const std::vector<HandlerFunc>* layers_ = nullptr;
  const HandlerFunc* gate_ = nullptr;
  const HandlerFunc* handler_ = nullptr;
  size_t index_ = 0;  // Next position in layers, then gate+handler.
};

/// The standard reason phrase of `code` ("Not Found"), Beast's, or "" when unknown.
std::string_view StatusText(int code);

/// A header field's name and value.
using Field = std::pair<std::string_view, std::string_view>;

/// The status line of `code` and `fields` in their order, as Beast writes a
/// reply's head, up to and with the empty line: nothing is added (no date, no
/// framing), for replies after which the connection changes hands or closes.
std::string ReplyHead(int code, std::span<const Field> fields);

/// The whole reply to a request refused before routing, after which the
/// connection closes: `code` with its reason phrase, the fields every reply
/// carries, Retry-After when given, and `body` as plain text.
std::string RefusalReply(int code, std::string_view body, std::string_view retryAfter = {});

}  // namespace http
