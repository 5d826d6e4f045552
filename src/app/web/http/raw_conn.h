// The connection of a request taken over for a protocol switch (WebSocket).
//
// This header carries the network library's types. Include it only in the
// translation units that must speak to the socket themselves (server.cpp and
// the WebSocket endpoint): each such unit is expensive to compile.
//
// Usage in a handler registered for the upgrade:
//
//   http::RawConn* raw = c.TakeOver();
//   if (raw == nullptr) return;
//   websocket::stream<beast::tcp_stream&> ws(raw->stream);
//   ws.async_accept(raw->request, ...);   // then raw->ioc.run_one() until done
//
// Bytes already read past the request head are in `buffer`; hand them to the
// WebSocket stream (its buffer) before reading frames. All operations must run
// on this connection's thread through `ioc`; other threads may only post to
// its executor. When the handler returns, the server closes the connection.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http {

struct RawConn {
  boost::asio::io_context& ioc;        // The connection thread's own context.
  boost::beast::tcp_stream& stream;    // The connection; its time limit is still set by the caller.
  boost::beast::flat_buffer& buffer;   // Bytes read after the request head.
  boost::beast::http::request<boost::beast::http::string_body>& request;  // The head; the body was moved out.
  std::chrono::milliseconds ioTimeout; // The server's I/O time limit (see IoTimeout).
};

}  // namespace http
