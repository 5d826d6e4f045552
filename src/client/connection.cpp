// Boost.Beast is included here only: each translation unit that includes it
// costs a long, memory-hungry compile.
#include "client/connection.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace client {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr auto kConnectTimeout = std::chrono::seconds(5);
// How often a running request looks at its stop flag.
constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr std::string_view kUserAgent = "compress-client";

util::Error unreachable(const Endpoint& e, const beast::error_code& ec) {
  return util::Error(fmt::format("{} at {}: {}", kErrUnreachable, e.url, ec.message()));
}

// The Host header: the service refuses names of other hosts, so it names the
// host exactly as the user did.
std::string hostHeader(const Endpoint& e) {
  const bool v6 = e.host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", e.host, v6 ? "]" : "", e.port);
}

// Resolves and connects `stream`, bounded by kConnectTimeout.
util::Error connect(net::io_context& ioc, beast::tcp_stream& stream, const Endpoint& e) {
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto results = resolver.resolve(e.host, e.port, ec);
  if (ec) return unreachable(e, ec);
  stream.expires_after(kConnectTimeout);
  stream.async_connect(results, [&](beast::error_code c, const tcp::endpoint&) { ec = c; });
  ioc.run();
  ioc.restart();
  if (ec) return unreachable(e, ec);
  stream.expires_never();
  return util::Error::Ok();
}

}  // namespace

util::Error ParseEndpoint(std::string_view url, Endpoint* out) {
  Endpoint e;
  e.url = std::string(url);
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return util::Error(fmt::format("unsupported server URL {} (only http:// is served)", url));
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return util::Error(fmt::format("server URL {} has a path", url));
    rest = rest.substr(0, slash);
  }
  std::string_view port = "8080";
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return util::Error(fmt::format("bad server URL {}", url));
    e.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(":")) port = rest.substr(1);
    else if (!rest.empty()) return util::Error(fmt::format("bad server URL {}", url));
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    e.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  } else {
    e.host = std::string(rest);
  }
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string_view::npos;
  if (e.host.empty() || !digits || std::stoi(std::string(port)) > 65535)
    return util::Error(fmt::format("bad server URL {} (want http://HOST:PORT)", url));
  e.port = std::string(port);
  *out = std::move(e);
  return util::Error::Ok();
}

util::Error Fetch(const Endpoint& endpoint, std::string_view method, std::string_view target, std::string_view body,
                  Reply* reply, const std::atomic<bool>* stop) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  if (auto err = connect(ioc, stream, endpoint)) return err;

  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, hostHeader(endpoint));
  req.set(bhttp::field::user_agent, kUserAgent);
  req.set(bhttp::field::connection, "close");
  if (!body.empty()) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = std::string(body);
  }
  req.prepare_payload();

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // a listing of many thousands of images
  beast::error_code ec;
  std::string_view step = "send";
  bhttp::async_write(stream, req, [&](beast::error_code w, size_t) {
    if ((ec = w)) return;
    step = "read the reply";
    bhttp::async_read(stream, buffer, parser, [&](beast::error_code r, size_t) { ec = r; });
  });
  // A large include may keep the service busy for long: no time limit, but
  // the stop flag is looked at while waiting.
  bool stopped = false;
  while (!ioc.stopped()) {
    ioc.run_for(kStopPoll);
    if (!stopped && stop != nullptr && stop->load()) {
      stopped = true;
      beast::error_code ignored;
      stream.socket().close(ignored);
    }
  }
  if (stopped) return util::Error(std::string(kErrInterrupted));
  if (ec) return util::Error(fmt::format("{} {} {}: {}", step, method, target, ec.message()));
  reply->status = static_cast<int>(parser.get().result_int());
  reply->body = std::move(parser.get().body());
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return util::Error::Ok();
}

struct EventStream::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::thread reader;

  std::mutex mu;
  std::condition_variable ready;  // signalled on a new frame and at the end
  std::deque<std::string> frames;  // guarded by mu: received, not taken yet
  bool ended = false;              // guarded by mu: the read loop has stopped

  // Reads until the connection ends; runs on the reader thread.
  void doRead() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) { onRead(ec); });
  }
  void onRead(beast::error_code ec) {
    std::lock_guard<std::mutex> lock(mu);
    if (ec) {
      ended = true;
      ready.notify_all();
      return;
    }
    frames.push_back(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    ready.notify_all();
    doRead();  // only starts the next read: nothing runs under the lock
  }
};

EventStream::EventStream() : impl_(std::make_unique<Impl>()) {}

EventStream::~EventStream() { Close(); }

util::Error EventStream::Open(const Endpoint& endpoint) {
  Impl& s = *impl_;
  if (auto err = connect(s.ioc, beast::get_lowest_layer(s.ws), endpoint)) return err;
  // The WebSocket has its own time-outs; the TCP stream's would cut an idle
  // channel that is simply waiting for the next event.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(5);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  s.ws.set_option(limits);
  // The upgrade needs an Origin; the service's own passes its policy.
  s.ws.set_option(websocket::stream_base::decorator([origin = "http://" + hostHeader(endpoint)](
                                                        websocket::request_type& req) {
    req.set(bhttp::field::user_agent, kUserAgent);
    req.set(bhttp::field::origin, origin);
  }));
  beast::error_code ec;
  s.ws.async_handshake(hostHeader(endpoint), "/ws", [&](beast::error_code h) { ec = h; });
  s.ioc.run();
  s.ioc.restart();
  if (ec) return util::Error(fmt::format("open the event WebSocket at {}/ws: {}", endpoint.url, ec.message()));
  s.reader = std::thread([&s] {
    s.doRead();
    s.ioc.run();
  });
  return util::Error::Ok();
}

EventStream::Wait EventStream::Next(std::chrono::milliseconds timeout, std::string* frame) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.ready.wait_for(lock, timeout, [&] { return !s.frames.empty() || s.ended; });
  if (!s.frames.empty()) {
    *frame = std::move(s.frames.front());
    s.frames.pop_front();
    return Wait::kFrame;
  }
  return s.ended ? Wait::kClosed : Wait::kTimeout;
}

void EventStream::Close() {
  Impl& s = *impl_;
  if (!s.reader.joinable()) return;
  // The stream belongs to the reader thread: the close runs there. Its
  // handshake time-out bounds the wait for a service that does not answer.
  net::post(s.ioc, [&s] {
    if (s.ws.is_open()) s.ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
  });
  s.reader.join();
}

}  // namespace client
