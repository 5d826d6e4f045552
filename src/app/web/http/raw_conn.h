// The connection of a request taken over for a protocol switch (WebSocket),
// and how its thread runs an operation on it. This header carries the
// network library's types: include it only where the socket is spoken to
// (server.cpp, the WebSocket endpoint), each such unit costly to compile.
//
//   http::RawConn* raw = c.TakeOver();
//   if (raw == nullptr) return;
//   http::Await(raw->ioc, [&](auto h) { net::async_write(raw->stream, reply, std::move(h)); });
//
// Bytes already read past the request head are in `buffer`. All operations
// run on the connection's thread through `ioc`; other threads may only post
// to its executor. When the handler returns, the server closes the connection.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace http {

struct RawConn {
  boost::asio::io_context& ioc;        // The connection thread's own context.
  boost::beast::tcp_stream& stream;    // The connection; its time limit is still set by the caller.
  boost::beast::flat_buffer& buffer;   // Bytes read after the request head.
  std::chrono::milliseconds ioTimeout; // The server's I/O time limit (see IoTimeout).
};

/// Starts an operation through `start(handler)` and runs `ioc` until that
/// handler has run: asynchronous operations with deadlines, used one after
/// another like blocking calls on the connection's own thread (a plain
/// blocking call would ignore the deadline). Returns the operation's error;
/// `transferred`, when given, gets its byte count.
template <typename Start>
boost::beast::error_code Await(boost::asio::io_context& ioc, Start&& start, std::size_t* transferred = nullptr) {
  boost::beast::error_code result;
  bool done = false;
  start([&](boost::beast::error_code ec, std::size_t n) {
    result = ec;
    done = true;
    if (transferred != nullptr) *transferred = n;
  });
  ioc.restart();
  while (!done && ioc.run_one() != 0) {
  }
  return result;
}

/// Ends the sending side of `conn`, then reads and drops what the peer still
/// sends, for at most a second (or the I/O limit when shorter) and 4 MiB:
/// closing a socket with unread input makes the kernel reset the connection,
/// and the reset can destroy the last bytes sent before the peer read them.
/// Leaves the stream without a deadline.
inline void LingeringClose(RawConn& conn) {
  boost::beast::error_code ec;
  conn.stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
  if (ec) return;
  conn.stream.expires_after(std::min<std::chrono::milliseconds>(conn.ioTimeout, std::chrono::seconds(1)));
  std::array<char, 16 * 1024> sink;
  for (std::size_t total = 0; total < 4 * 1024 * 1024;) {
    std::size_t got = 0;
    ec = Await(
        conn.ioc,
        [&](auto handler) { conn.stream.async_read_some(boost::asio::buffer(sink), std::move(handler)); }, &got);
    if (ec) break;
    total += got;
  }
  conn.stream.expires_never();
}

}  // namespace http
