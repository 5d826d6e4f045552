#include "app/web/http/context.h"

#include <ctime>
#include <type_traits>

#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <fmt/format.h>

#include "app/web/http/content_type.h"
#include "app/web/http/file_reply.h"
#include "app/web/http/http_date.h"
#include "app/web/http/settings.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

// Bodies up to this size are sent with a Content-Length in one write; a
// larger one switches to chunked encoding rather than growing without bound.
constexpr size_t kBufferLimit = 256 * 1024;

// The fields every reply starts with: no reply is to be read by another
// site's page, as a script, a style or an image alike; the gate widens this
// for a trusted origin.
constexpr std::pair<std::string_view, std::string_view> kEveryReply[] = {
    {"X-Content-Type-Options", "nosniff"}, {"Cross-Origin-Resource-Policy", "same-origin"}, {"Vary", "Origin"}};

// HTTP gives these replies no body, so a client would take any bytes sent with them for the start
// of the next reply.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// The Date header changes once a second; every reply formats it, so keep the
// last one per thread.
const std::string& currentDate() {
  // One copy per thread needs no lock. The returned reference is to that copy, whose text may
  // change on the thread's next call.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHttpDate(now);
  }
  return text;
}

// Appends the status line and fields of `res` to `out`, as Beast's field
// list writes them for its serializer: the status line from the list's
// writer, each field as the list keeps it (its whole line), the empty line.
// Taking the lines one by one from the list costs a fraction of walking the
// writer's concatenated view, which a small head would mostly be spent on.
void appendHead(const bhttp::response_header<>& res, std::string& out) {
  using Writer = bhttp::fields::writer;
  // The view this takes apart: three parts of the status line, the field
  // lines, the empty line. A Beast that writes heads otherwise fails here.
  static_assert(std::is_same_v<Writer::view_type, beast::buffers_cat_view<net::const_buffer, net::const_buffer,
                                                                           net::const_buffer, Writer::field_range,
                                                                           bhttp::chunk_crlf>>);
  Writer head(res, res.version(), res.result_int());
  const auto view = head.get();
  auto part = net::buffer_sequence_begin(view);
  for (int i = 0; i < 3; ++i, ++part) out.append(static_cast<const char*>((*part).data()), (*part).size());
  for (Writer::field_iterator line(res.begin()), end(res.end()); line != end; ++line) {
    const net::const_buffer b = *line;
    out.append(static_cast<const char*>(b.data()), b.size());
  }
  for (net::const_buffer b : bhttp::chunk_crlf()) out.append(static_cast<const char*>(b.data()), b.size());
}

}  // namespace

std::string_view StatusText(int code) {
  const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(code)));
  return reason == "<unknown-status>" ? std::string_view() : reason;
}

std::string ReplyHead(int code, std::span<const Field> fields) {
  bhttp::response<bhttp::empty_body> res(static_cast<bhttp::status>(code), 11);
  for (const auto& [name, value] : fields) res.insert(name, value);
  std::string out;
  appendHead(res, out);
  return out;
}

std::string RefusalReply(int code, std::string_view body, std::string_view retryAfter) {
  bhttp::response<bhttp::empty_body> res(static_cast<bhttp::status>(code), 11);
  res.content_length(body.size());
  res.keep_alive(false);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  if (!retryAfter.empty()) res.set(bhttp::field::retry_after, retryAfter);
  if (!body.empty()) res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  std::string out;
  appendHead(res, out);
  out.append(body);
  return out;
}

std::string_view Context::Param(std::string_view name) const {
  for (const http::Param& p : params_) {
    if (p.name == name) return p.value;
  }
  // An empty result can also mean a parameter whose value is empty.
  return {};
}

// A failure is only recorded: the chain is not stopped and no body is written, so the handler must
// return by itself.
util::Error Context::BindJSONFields(std::span<const BindField> fields) {
  util::Error err = DecodeJson(req_.body, fields);
  if (err) {
    Status(400);
    AddError(err.Message(), ErrorKind::kBind);
  }
  return err;
}

void Context::Status(int code) {
  if (code <= 0 || code == status_) return;
  // Write sets written_ even while the body is still buffered, so the status is fixed from the
  // first Write on, before the head is sent.
  if (written_) {
    DebugPrint(fmt::format("[WARNING] Headers were already written. Wanted to override status code {} with {}",
                           status_, code));
    return;
  }
  status_ = code;
}

// The calling function keeps running after this and has to return by itself; Abort only keeps
// later functions from starting.
void Context::AbortWithError(int code, const util::Error& err) {
  Status(code);
  AddError(err.Message(), ErrorKind::kPrivate);
  Abort();
}

void Context::JSON(int status, const Json& value) {
  Status(status);
  if (!resHeaders_.Has("Content-Type")) resHeaders_.Fields().insert(bhttp::field::content_type, "application/json; charset=utf-8");
  std::string text;
  value.WriteTo(text);
  text.push_back('\n');
  Write(text);
}

void Context::File(const std::string& path) { ServeFile(*this, path); }

RawConn* Context::TakeOver() {
  if (written_ || takenOver_ || out_ == nullptr) return nullptr;
  RawConn* conn = out_->TakeOver();
  // Set only when a connection was obtained, so after a null result the handler can still send an
  // ordinary reply.
  if (conn != nullptr) takenOver_ = true;
  return conn;
}

// Positions run over the layers plus one last step: with two layers, 0 and 1 are layers and 2 is
// the gate with the handler. index_ moves on before each call, so a layer that calls Next runs the
// rest nested inside itself, and the outer loop then finds nothing left. A layer that returns
// without calling Next does not stop the chain; that takes Abort.
void Context::Next() {
  const size_t n = layers_->size() + 1;
  while (!aborted_ && index_ < n) {
    size_t i = index_++;
    if (i < layers_->size()) {
      (*layers_)[i](*this);
      continue;
    }
    // The last step: the request checks, then the route's own handler.
    if (gate_ != nullptr) (*gate_)(*this);
    // aborted_ is tested again because the gate may just have refused the request.
    if (!aborted_ && handler_ != nullptr && *handler_) (*handler_)(*this);
  }
}

void Context::begin(ResponseWriter* out, bool closeAfter) {
  params_.clear();
  status_ = 200;
  written_ = headSent_ = chunked_ = failed_ = aborted_ = takenOver_ = ownOriginCheck_ = originPasses_ = false;
  closeAfter_ = closeAfter;
  declaredLength_ = -1;
  bodySent_ = 0;
  body_.clear();
  // The last reply's fields go, except those every reply starts with while
  // they are still its first ones, unchanged: each field is an allocation.
  BeastFields& fields = resHeaders_.Fields();
  auto it = fields.begin();
  for (const auto& [name, value] : kEveryReply) {
    if (it == fields.end() || it->name_string() != name || it->value() != value) {
      fields.clear();
      for (const auto& [n, v] : kEveryReply) fields.insert(n, v);
      it = fields.end();
      break;
    }
    ++it;
  }
  while (it != fields.end()) it = fields.erase(it);
  errors_.clear();
  out_ = out;
  layers_ = nullptr;
  gate_ = handler_ = nullptr;
  index_ = 0;
}

void Context::runChain(const std::vector<HandlerFunc>* layers, const HandlerFunc* gate, const HandlerFunc* handler) {
  layers_ = layers;
  gate_ = gate;
  handler_ = handler;
  index_ = 0;
  Next();
}

bool Context::sendHead(bool chunked, bool withBody) {
  // The handler's fields go into Beast's message and come back after it was
  // written; Beast adds what it owns after them, in this order: the date,
  // the framing, the connection's fate.
  const bool dated = resHeaders_.Has("Date");
  bhttp::response<bhttp::empty_body> res(static_cast<bhttp::status>(status_), 11);
  swap(res.base(), resHeaders_.Fields());
  if (!dated) res.insert(bhttp::field::date, currentDate());
  if (chunked) res.chunked(true);
  if (closeAfter_) {
    res.keep_alive(false);
  } else if (req_.version == 10) {
    res.set(bhttp::field::connection, "keep-alive");  // an HTTP/1.0 client closes without it
  }
  // Head and body in one buffer, kept from reply to reply: one write and,
  // once it has grown to a usual reply, no allocation.
  wire_.clear();
  appendHead(res, wire_);
  if (withBody) wire_.append(body_);
  swap(res.base(), resHeaders_.Fields());
  body_.clear();
  headSent_ = true;
  if (!failed_ && !out_->Send(wire_)) failed_ = true;
  if (wire_.capacity() > 64 * 1024) std::string().swap(wire_);  // a large body's copy is not kept
  return !failed_;
}

bool Context::sendBody(std::string_view data) {
  if (failed_) return false;
  if (data.empty() || req_.method == "HEAD" || !bodyAllowed(status_)) return true;
  bool ok;
  if (chunked_) {
    ok = out_->Send(beast::buffers_to_string(bhttp::make_chunk(net::const_buffer(data.data(), data.size()))));
  } else {
    ok = out_->Send(data);
  }
  if (!ok) failed_ = true;
  bodySent_ += static_cast<int64_t>(data.size());
  return ok;
}

bool Context::Write(std::string_view data) {
  if (takenOver_ || failed_) return false;
  written_ = true;
  if (data.empty()) return true;
  if (!headSent_) {
    if (!resHeaders_.Has("Content-Type") && bodyAllowed(status_)) {
      std::string_view sniffed = body_.empty() ? data : std::string_view(body_);
      resHeaders_.Fields().insert(bhttp::field::content_type, DetectContentType(sniffed));
    }
    std::string_view length = resHeaders_.Get("Content-Length");
    if (!length.empty()) {
      // A declared length: the head goes out now and the body streams.
      declaredLength_ = std::strtoll(std::string(length).c_str(), nullptr, 10);
      std::string pending = std::move(body_);
      sendHead(false, false);
      sendBody(pending);
      return sendBody(data);
    }
    body_.append(data);
    if (body_.size() < kBufferLimit) return true;
    // Too large to hold: stream it. HTTP/1.0 has no chunks; the end of the
    // connection marks the end of the body there.
    if (req_.version == 10) {
      closeAfter_ = true;
    } else {
      chunked_ = true;
    }
    std::string pending = std::move(body_);
    sendHead(chunked_, false);
    return sendBody(pending);
  }
  return sendBody(data);
}

void Context::finish() {
  if (takenOver_ || out_ == nullptr) return;
  written_ = true;
  if (!headSent_) {
    if (bodyAllowed(status_) && !resHeaders_.Has("Content-Length")) {
      resHeaders_.Fields().insert(bhttp::field::content_length, std::to_string(body_.size()));
    }
    sendHead(false, req_.method != "HEAD" && bodyAllowed(status_));
    return;
  }
  if (chunked_) {
    // A reply without a body (HEAD, 204, 304) announces the encoding but
    // carries no chunks, not even the last one.
    if (req_.method == "HEAD" || !bodyAllowed(status_)) return;
    if (!failed_ && !out_->Send(beast::buffers_to_string(bhttp::make_chunk_last()))) failed_ = true;
    return;
  }
  // A streamed body that fell short of its declared length cannot be
  // delimited any more: only closing the connection tells the client.
  if (declaredLength_ >= 0 && bodySent_ != declaredLength_ && req_.method != "HEAD") closeAfter_ = true;
}

}  // namespace http
