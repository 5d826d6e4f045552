#include "app/web/http/context.h"

#include <ctime>

#include <fmt/format.h>

#include "app/web/http/content_type.h"
#include "app/web/http/file_reply.h"
#include "app/web/http/http_date.h"
#include "app/web/http/settings.h"

namespace http {
namespace {

// Bodies up to this size are sent with a Content-Length in one write; a
// larger one switches to chunked encoding rather than growing without bound.
constexpr size_t kBufferLimit = 256 * 1024;

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// The Date header changes once a second; every reply formats it, so keep the
// last one per thread.
const std::string& currentDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHttpDate(now);
  }
  return text;
}

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string_view Context::Param(std::string_view name) const {
  for (const http::Param& p : params_) {
    if (p.name == name) return p.value;
  }
  return {};
}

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
  if (written_) {
    DebugPrint(fmt::format("[WARNING] Headers were already written. Wanted to override status code {} with {}",
                           status_, code));
    return;
  }
  status_ = code;
}

void Context::AbortWithError(int code, const util::Error& err) {
  Status(code);
  AddError(err.Message(), ErrorKind::kPrivate);
  Abort();
}

void Context::JSON(int status, const Json& value) {
  Status(status);
  if (!resHeaders_.Has("Content-Type")) resHeaders_.Set("Content-Type", "application/json; charset=utf-8");
  std::string text;
  value.WriteTo(text);
  text.push_back('\n');
  Write(text);
}

void Context::File(const std::string& path) { ServeFile(*this, path); }

RawConn* Context::TakeOver() {
  if (written_ || takenOver_ || out_ == nullptr) return nullptr;
  RawConn* conn = out_->TakeOver();
  if (conn != nullptr) takenOver_ = true;
  return conn;
}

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
  resHeaders_.Clear();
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

std::string Context::head(bool chunked) {
  std::string h;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += std::to_string(status_);
  h += ' ';
  h += StatusText(status_);
  h += "\r\n";
  for (const auto& [name, value] : resHeaders_.Fields()) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  if (!resHeaders_.Has("Date")) {
    h += "Date: ";
    h += currentDate();
    h += "\r\n";
  }
  if (chunked) h += "Transfer-Encoding: chunked\r\n";
  if (closeAfter_) {
    h += "Connection: close\r\n";
  } else if (req_.version == 10) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  return h;
}

bool Context::sendBody(std::string_view data) {
  if (failed_) return false;
  if (data.empty() || req_.method == "HEAD" || !bodyAllowed(status_)) return true;
  bool ok;
  if (chunked_) {
    std::string chunk = fmt::format("{:x}\r\n", data.size());
    chunk.append(data);
    chunk += "\r\n";
    ok = out_->Send(chunk);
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
      resHeaders_.Set("Content-Type", DetectContentType(sniffed));
    }
    std::string_view length = resHeaders_.Get("Content-Length");
    if (!length.empty()) {
      // A declared length: the head goes out now and the body streams.
      declaredLength_ = std::strtoll(std::string(length).c_str(), nullptr, 10);
      headSent_ = true;
      if (!out_->Send(head(false))) failed_ = true;
      if (!body_.empty()) {
        std::string pending = std::move(body_);
        body_.clear();
        sendBody(pending);
      }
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
    headSent_ = true;
    if (!out_->Send(head(chunked_))) failed_ = true;
    std::string pending = std::move(body_);
    body_.clear();
    return sendBody(pending);
  }
  return sendBody(data);
}

void Context::finish() {
  if (takenOver_ || out_ == nullptr) return;
  written_ = true;
  if (!headSent_) {
    headSent_ = true;
    if (bodyAllowed(status_) && !resHeaders_.Has("Content-Length")) {
      resHeaders_.Set("Content-Length", std::to_string(body_.size()));
    }
    std::string reply = head(false);
    if (req_.method != "HEAD" && bodyAllowed(status_)) reply += body_;
    body_.clear();
    if (!failed_ && !out_->Send(reply)) failed_ = true;
    return;
  }
  if (chunked_) {
    if (!body_.empty()) sendBody(body_);
    body_.clear();
    // A reply without a body (HEAD, 204, 304) announces the encoding but
    // carries no chunks, not even the last one.
    if (req_.method == "HEAD" || !bodyAllowed(status_)) return;
    if (!failed_ && !out_->Send("0\r\n\r\n")) failed_ = true;
    return;
  }
  // A streamed body that fell short of its declared length cannot be
  // delimited any more: only closing the connection tells the client.
  if (declaredLength_ >= 0 && bodySent_ != declaredLength_ && req_.method != "HEAD") closeAfter_ = true;
}

}  // namespace http
