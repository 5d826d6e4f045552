/*
 * Times a request, runs the rest of the chain and writes one coloured entry about it. RequestLog
 * gathers the values into a RequestLogEntry, taking the status and errors only after the chain
 * returns, and FormatRequestLog turns that entry into text without touching the context. The entry
 * borrows the path, method and error list rather than copying them, so it must be used before
 * RequestLog returns.
 */
#include "app/web/http/request_log.h"

#include <fmt/format.h>

#include "app/log/log.h"
#include "app/util/strings.h"
#include "app/web/http/duration.h"
#include "app/web/http/settings.h"

namespace http {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[97;43m";
  // Takes whatever is outside 200 to 499, so 1xx codes and a status of 0 share the 5xx colour.
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[97;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

}  // namespace

std::string ClientAddress(const Request& req) {
  if (std::string_view real = TrimBlanks(req.headers.Get("X-Real-Ip")); !real.empty()) return std::string(real);
  std::string_view fwd = req.headers.Get("X-Forwarded-For");
  // With no comma, find gives npos and the whole value is the first entry. An empty first entry
  // falls through to the peer even when later entries exist.
  if (std::string_view first = TrimBlanks(fwd.substr(0, fwd.find(','))); !first.empty()) return std::string(first);
  return req.remoteAddr;
}

std::string FormatRequestLog(const RequestLogEntry& e) {
  const std::tm& t = e.end;
  std::string out;
  out.reserve(128 + e.path.size());
  out += kTag;
  out += fmt::format(" {:04}/{:02}/{:02} - {:02}:{:02}:{:02} |", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
  out += statusColour(e.status);
  out += fmt::format(" {:>3} ", e.status);
  out += kReset;
  out += "| ";
  // Padded by characters, not bytes: "µs" takes two columns, not three.
  util::PadLeft(out, FormatDuration(e.latency), 13);
  out += " | ";
  // The client address, the path and error texts come from the request: a
  // control byte there could start a forged line or drive the terminal.
  out += util::EscapeControls(e.client);
  out += " |";
  out += methodColour(e.method);
  out += "  ";
  out += kReset;
  out += ' ';
  util::PadRight(out, e.method, 7);
  out += ' ';
  out += util::EscapeControls(e.path);
  out += '\n';
  if (e.errors != nullptr) {
    int n = 0;
    for (const RequestError& err : *e.errors) {
      // Skipped errors take no number, so the listed ones run 01, 02, 03 without gaps.
      if (err.kind != ErrorKind::kPrivate) continue;
      out += fmt::format("Error #{:02}: {}\n", ++n, util::EscapeControls(err.message));
    }
  }
  return out;
}

void RequestLog(Context& c) {
  const auto start = std::chrono::steady_clock::now();
  // A copy, since e.path is only a view and the request's path may change further down the chain.
  const std::string path = c.Req().path;
  c.Next();
  RequestLogEntry e;
  e.latency = std::chrono::steady_clock::now() - start;
  std::time_t now = std::time(nullptr);
  localtime_r(&now, &e.end);
  e.status = c.RecordedStatus();
  e.client = ClientAddress(c.Req());
  e.method = c.Req().method;
  e.path = path;
  e.errors = &c.Errors();
  (void)logging::Destination().Write(FormatRequestLog(e));
}

}  // namespace http
