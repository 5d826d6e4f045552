#include "app/web/http/server.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "app/util/mutex.h"
#include "app/web/http/guard.h"
#include "app/web/http/peer.h"
#include "app/web/http/raw_conn.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A head or body the parser rejects, as opposed to a peer that went away or
// stalled (those get no reply).
bool isMalformed(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The peer as host:port for the request log; an IPv6 host in brackets. An
// IPv4 client reaching a dual-stack socket shows as its plain IPv4 address.
std::string peerText(const sockaddr_storage& peer, socklen_t len) {
  tcp::endpoint ep;
  if (len > ep.capacity() || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) return "";
  std::memcpy(ep.data(), &peer, len);
  ep.resize(len);
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  return addr.is_v6() ? fmt::format("[{}]:{}", host, ep.port()) : fmt::format("{}:{}", host, ep.port());
}

// The refusal a failed read of a request earns, as a whole reply; "" when
// the peer went away or stalled (no reply then).
std::string readRefusal(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return RefusalReply(413, "");
  if (ec == bhttp::error::header_limit) return RefusalReply(431, "431 Request Header Fields Too Large");
  if (isMalformed(ec)) return RefusalReply(400, "400 Bad Request");
  return {};
}

// Tells a client that waits for leave to send the body of the request just
// read that it may (RFC 9110 §10.1.1). Returns false iff the send failed.
bool continueIfAsked(const bhttp::request_parser<bhttp::string_body>& p, ResponseWriter& out) {
  const auto& head = p.get();
  if (head.version() < 11 || !beast::iequals(head[bhttp::field::expect], "100-continue") || p.is_done()) return true;
  static const std::string kContinue = [] {
    std::ostringstream bytes;
    bytes << bhttp::response<bhttp::empty_body>(bhttp::status::continue_, 11);
    return bytes.str();
  }();
  return out.Send(kContinue);
}

// The port of an IPv4 or IPv6 socket address.
int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// A parser with the limits every request is read under.
void limitParser(bhttp::request_parser<bhttp::string_body>& p) {
  p.header_limit(kMaxHeaderBytes);
  p.body_limit(kMaxBodyBytes);
}

// Moves the parsed request into the handlers' view of it. Returns false iff
// the request is to be refused with 400 before routing: RFC 9112 wants
// exactly one Host in an HTTP/1.1 request (HTTP/1.0 may have none), and two
// could make the Host check look at one name while something else uses the
// other; or the target is malformed.
bool fillRequest(bhttp::request<bhttp::string_body>& from, const std::string& remote, int localPort, Request& r) {
  r.method.assign(from.method_string());
  r.target.assign(from.target());
  r.headers.Clear();
  swap(r.headers.Fields(), from.base());  // the parsed fields, as they are
  r.body = std::move(from.body());
  from.body().clear();
  r.remoteAddr = remote;
  r.localPort = localPort;
  r.version = static_cast<int>(from.version());
  r.otherAccount = false;
  const size_t hosts = r.headers.Fields().count(bhttp::field::host);
  return hosts <= 1 && (hosts == 1 || r.version < 11) && ParseTarget(r.target, &r.path, &r.rawQuery);
}

// Bytes of request bodies that all connections hold at once, body by body
// reserved before they are read: each body alone is capped, but many at once
// could still take the memory of the machine.
std::atomic<uint64_t> gBodyBytes{0};

// One connection's share of gBodyBytes; given back on destruction.
class BodyShare {
 public:
  BodyShare() = default;
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() { release(); }

  // Raises the share to `bytes`. Returns false, the share unchanged, iff
  // that would take all connections past BodyBudget().
  bool growTo(uint64_t bytes) {
    if (bytes <= held_) return true;
    const uint64_t more = bytes - held_, budget = BodyBudget();
    uint64_t now = gBodyBytes.load();
    do {
      if (more > budget || now > budget - more) return false;
    } while (!gBodyBytes.compare_exchange_weak(now, now + more));
    held_ = bytes;
    return true;
  }

  void release() {
    gBodyBytes.fetch_sub(held_);
    held_ = 0;
  }

 private:
  uint64_t held_ = 0;  // Counted in gBodyBytes.
};

// Tells whether a peer still takes the bytes of a waiting write. Progress is
// judged by the kernel's send queue rather than by the write completing: with
// a large socket buffer a write waits until much of the queue has drained,
// which for a slow reader can take longer than the limit even though the
// reader keeps taking bytes.
class SendProgress {
 public:
  SendProgress(int fd, std::chrono::milliseconds limit)
      : fd_(fd), limit_(limit), lastQueued_(queuedBytes()), lastProgress_(std::chrono::steady_clock::now()) {}

  // Returns true iff the send queue has not changed for the limit.
  bool stalled() {
    auto now = std::chrono::steady_clock::now();
    if (int queued = queuedBytes(); queued != lastQueued_) {
      lastQueued_ = queued;
      lastProgress_ = now;
      return false;
    }
    return now - lastProgress_ >= limit_;
  }

 private:
  // Bytes in the socket's send queue, not yet acknowledged by the peer, or
  // -1 when unknown (then only a finished write counts as progress).
  int queuedBytes() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
  }

  const int fd_;
  const std::chrono::milliseconds limit_;
  int lastQueued_;  // The send queue at the last change seen.
  std::chrono::steady_clock::time_point lastProgress_;  // When that change was seen.
};

// One connection, on a thread of its own with its own io_context. Every
// operation is asynchronous with a deadline and is run to completion on this
// thread before the next starts, so the code reads like blocking code but a
// stalled peer cannot hold the thread for ever.
class Session final : public ResponseWriter {
 public:
  // `peer` is the address accept reported: asking the socket later can fail
  // once the peer has reset the connection, and the log would lose it.
  // `localPort` is the port of the socket it was accepted on. The connection
  // has passed the account check already. Takes `fd` over iff it returns;
  // when it throws (the io_context needs descriptors of its own), `fd` is
  // still the caller's to close.
  Session(const Engine& engine, int fd, const sockaddr_storage& peer, socklen_t peerLen, int localPort)
      : engine_(engine),
        stream_(ioc_),
        timeout_(IoTimeout()),
        raw_{ioc_, stream_, buffer_, timeout_},
        remote_(peerText(peer, peerLen)),
        localPort_(localPort) {
    beast::error_code ec;
    tcp::socket& sock = stream_.socket();
    sock.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) throw beast::system_error(ec);
    // Nothing below throws: the socket owns the descriptor now.
    sock.set_option(tcp::no_delay(true), ec);
  }

  void run();

  // A reply may be far larger than the peer can take at once, and a slow
  // reader is still a reader: only a peer that takes no bytes at all for the
  // time limit ends the connection.
  bool Send(std::string_view data) override {
    if (failed_) return false;
    stream_.expires_never();  // writeSome watches for progress itself
    while (!data.empty()) {
      std::size_t n = 0;
      if (writeSome(data, &n)) {
        failed_ = true;
        return false;
      }
      data.remove_prefix(n);
    }
    return true;
  }

  RawConn* TakeOver() override { return &raw_; }

 private:
  // Writes some of `data` and returns the error, if any.
  beast::error_code writeSome(std::string_view data, std::size_t* written) {
    beast::error_code result;
    bool done = false;
    stream_.async_write_some(net::buffer(data.data(), data.size()), [&](beast::error_code ec, std::size_t n) {
      result = ec;
      *written = n;
      done = true;
    });
    ioc_.restart();
    ioc_.poll();  // The usual case: the kernel had room and the write is done.
    if (!done) awaitWriteWhileProgressing(done, &result);
    return result;
  }

  // Runs the context until the write in flight sets `done`. A write that
  // the peer makes no progress on for the time limit is cancelled (it ends
  // with operation_aborted); *result becomes operation_aborted too if the
  // context runs out of work first.
  void awaitWriteWhileProgressing(const bool& done, beast::error_code* result) {
    SendProgress progress(stream_.socket().native_handle(), timeout_);
    const auto tick = std::max<std::chrono::milliseconds>(timeout_ / 4, std::chrono::milliseconds(1));
    bool ticking = false, stalled = false;
    while (!done) {
      if (!ticking && !stalled) {
        ticking = true;
        watch_.expires_after(tick);
        watch_.async_wait([&](const beast::error_code&) { ticking = false; });
      }
      if (ioc_.run_one() == 0) {
        // Nothing left to run yet the write never finished: treat as failed.
        if (!done) *result = net::error::operation_aborted;
        break;
      }
      if (done || ticking || stalled) continue;
      // A tick passed with the write still waiting.
      if (progress.stalled()) {
        stalled = true;
        stream_.cancel();  // The write ends with operation_aborted.
      }
    }
    if (ticking) {
      watch_.cancel();
      while (ticking && ioc_.run_one() != 0) {
      }
    }
  }

  // Answers a request the framework refuses before routing, then closes.
  void refuse(const std::string& reply) {
    if (Send(reply)) LingeringClose(raw_);
  }

  // All connections together hold as much body as they may: come back later.
  void refuseBusy() { refuse(RefusalReply(503, "503 Service Unavailable", "1")); }

  // Returns true iff a request was read into beastReq_; otherwise the
  // connection is to be closed (after any refusal has been sent).
  bool readRequest();

  const Engine& engine_;
  net::io_context ioc_;
  beast::tcp_stream stream_;
  net::steady_timer watch_{ioc_};  // Paces the progress checks of a waiting write.
  beast::flat_buffer buffer_;  // Survives between requests: holds pipelined bytes.
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::request<bhttp::string_body> beastReq_;
  const std::chrono::milliseconds timeout_;
  RawConn raw_;
  std::string remote_;  // The peer as host:port.
  const int localPort_;  // The port the connection came in on.
  BodyShare bodyShare_;  // Covers the body of the request being read or served.
  bool failed_ = false;  // A write failed; the connection is finished.
  Context ctx_;         // Reused for every request of this connection.
};

bool Session::readRequest() {
  parser_.emplace();
  limitParser(*parser_);
  // One deadline covers waiting for the request and reading its whole head:
  // both an idle keep-alive connection and a head that never ends are closed.
  stream_.expires_after(timeout_);
  beast::error_code ec =
      Await(ioc_, [&](auto handler) { bhttp::async_read_header(stream_, buffer_, *parser_, std::move(handler)); });
  if (ec) {
    if (std::string reply = readRefusal(ec); !reply.empty()) refuse(reply);
    return false;
  }
  // Reserved before a byte of it is read (and before 100 Continue invites
  // it); a body of unknown length is counted as it arrives.
  if (!bodyShare_.growTo(parser_->content_length().value_or(0))) {
    refuseBusy();
    return false;
  }
  if (!continueIfAsked(*parser_, *this)) return false;
  // One deadline for the whole body: a deadline per read would let a client
  // that sends a byte now and then hold this thread and the body's memory
  // for ever.
  stream_.expires_after(timeout_);
  while (!parser_->is_done()) {
    ec = Await(ioc_, [&](auto handler) { bhttp::async_read_some(stream_, buffer_, *parser_, std::move(handler)); });
    if (ec) {
      if (std::string reply = readRefusal(ec); !reply.empty()) refuse(reply);
      return false;
    }
    if (!bodyShare_.growTo(parser_->get().body().size())) {
      refuseBusy();
      return false;
    }
  }
  beastReq_ = parser_->release();
  return true;
}

void Session::run() {
  for (;;) {
    if (!readRequest()) break;
    Request& r = Engine::RequestOf(ctx_);
    const bool keepAlive = beastReq_.keep_alive();  // before its fields move into r
    if (!fillRequest(beastReq_, remote_, localPort_, r)) {
      refuse(RefusalReply(400, "400 Bad Request"));
      break;
    }
    engine_.Serve(ctx_, this, !keepAlive);
    std::string().swap(r.body);  // The memory the share stood for.
    bodyShare_.release();
    if (ctx_.TakenOver()) break;
    if (ctx_.CloseAfterReply() || failed_) {
      if (!failed_) {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      }
      break;
    }
  }
  beast::error_code ec;
  stream_.socket().close(ec);
}

// Drops a connection the service will not serve now: tells the client to
// come back, without waiting for it to take the words (they fit in any send
// buffer), ends the sending side, takes what it had sent already (closing
// over unread bytes would reset the connection, and the reply with it), and
// closes.
void sendBusyAndClose(int fd) {
  static const std::string kBusy = RefusalReply(503, "503 Service Unavailable", "1");
  (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// Serves one connection on the calling thread until it ends. Whatever the
// connection runs out of (descriptors for its io_context, memory) costs that
// connection alone: it is closed and the server goes on.
void serveConnection(const Engine& engine, int fd, const sockaddr_storage& peer, socklen_t peerLen,
                     int localPort) noexcept {
  auto report = [&](const std::exception& e) noexcept {
    try {
      DebugPrint(fmt::format("[ERROR] connection from {}: {}", peerText(peer, peerLen), e.what()));
    } catch (const std::exception&) {  // out of memory as well: the line is lost
    }
  };
  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>(engine, fd, peer, peerLen, localPort);
  } catch (const std::exception& e) {
    sendBusyAndClose(fd);  // best effort, without blocking: tell the client to come back
    report(e);
    return;
  }
  try {
    session->run();
  } catch (const std::exception& e) {
    report(e);
  }
}

// A connection just accepted, not yet judged.
struct Accepted {
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  sockaddr_storage listening{};  // The address of the socket it came in on.
};

// A writer that keeps the reply: the refusal thread sends it without waiting.
class KeptReply final : public ResponseWriter {
 public:
  bool Send(std::string_view data) override {
    bytes.append(data);
    return true;
  }
  RawConn* TakeOver() override { return nullptr; }
  std::string bytes;
};

// How long the refusal thread waits for a refused connection's request head;
// then how long it goes on reading, after the 403 and its end of sending,
// what the client still sends (closing over unread bytes would reset the
// connection, and the 403 with it).
constexpr std::chrono::milliseconds kRefusalHeadTime{1000};
constexpr std::chrono::milliseconds kRefusalLingerTime{1000};
constexpr size_t kRefusalLingerBytes = 4 * 1024 * 1024;
// Refused connections held at once; more are closed at once. Another
// account's connections take no thread, and no more than these descriptors.
constexpr size_t kMaxRefused = 1024;

// The connections the account check refused, all on one thread of their
// own io_context, which never waits for any one of them: it reads each
// one's request head for at most kRefusalHeadTime, answers 403 with
// kErrOtherAccount (through the engine, so that the request log lists it,
// when a head came), ends its sending side, drains it a little, and closes
// it.
class Refuser {
 public:
  explicit Refuser(const Engine& engine) : engine_(engine), thread_([this] { run(); }) {}
  Refuser(const Refuser&) = delete;
  Refuser& operator=(const Refuser&) = delete;
  // Closes what is still held, unanswered (with the handlers that hold it).
  ~Refuser() {
    ioc_.stop();
    thread_.join();
  }

  // Takes the connection over. Callable from any thread.
  void Add(const Accepted& a) noexcept {
    if (held_.fetch_add(1) >= kMaxRefused) {
      held_.fetch_sub(1);
      ::close(a.fd);
      return;
    }
    std::shared_ptr<Conn> c;
    try {
      c = std::make_shared<Conn>(ioc_, held_);  // from here on, its end gives the place back
    } catch (const std::exception&) {  // out of memory: dropped, like one beyond the limit
      held_.fetch_sub(1);
      ::close(a.fd);
      return;
    }
    try {
      beast::error_code ec;
      c->socket.assign(a.peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), a.fd, ec);
      if (ec) {
        ::close(a.fd);
        return;
      }
      c->remote = peerText(a.peer, a.peerLen);
      c->localPort = portOf(a.listening);
      c->end = std::chrono::steady_clock::now() + kRefusalHeadTime + kRefusalLingerTime;
      net::post(ioc_, [this, c] { readHead(c); });
    } catch (const std::exception&) {  // out of memory: dropped, the socket closed with `c`
    }
  }

 private:
  struct Conn {
    Conn(net::io_context& ioc, std::atomic<size_t>& held) : socket(ioc), timer(ioc), held(held) {}
    ~Conn() { held.fetch_sub(1); }
    tcp::socket socket;
    net::steady_timer timer;  // the head's deadline, then the end's
    std::atomic<size_t>& held;
    bool reading = true;  // the head is still awaited
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    std::string remote;  // host:port, for the request log
    int localPort = 0;   // the port it came in on
    std::chrono::steady_clock::time_point end;  // when all is over, answered or not
    std::string out;     // the reply
    size_t drained = 0;  // bytes read and dropped after the reply
  };

  void run() {
    auto work = net::make_work_guard(ioc_);
    for (;;) {
      try {
        ioc_.run();
        return;  // stopped
      } catch (const std::exception&) {  // out of memory: that connection is dropped, the others go on
      }
    }
  }

  // A late head ends the read, not the connection: the 403 is still owed.
  void readHead(const std::shared_ptr<Conn>& c) {
    limitParser(c->parser);
    c->timer.expires_after(kRefusalHeadTime);
    c->timer.async_wait([c](beast::error_code ec) {
      if (!ec && c->reading) c->socket.cancel(ec);
    });
    bhttp::async_read_header(c->socket, c->buffer, c->parser, [this, c](beast::error_code ec, std::size_t) {
      c->reading = false;
      answer(c, !ec);
    });
  }

  void answer(const std::shared_ptr<Conn>& c, bool headRead) {
    if (headRead) {
      bhttp::request<bhttp::string_body> head = c->parser.release();
      Request& r = Engine::RequestOf(ctx_);
      if (fillRequest(head, c->remote, c->localPort, r)) {
        // Through the layers, so that the request log lists it; no route runs.
        r.otherAccount = true;
        KeptReply reply;
        try {
          engine_.Serve(ctx_, &reply, true);
          c->out = std::move(reply.bytes);
        } catch (const std::exception&) {  // out of memory: the plain 403 below, unlogged
        }
      }
    }
    if (c->out.empty()) c->out = RefusalReply(403, kErrOtherAccount);
    c->buffer.clear();
    c->buffer.shrink_to_fit();
    c->timer.expires_at(c->end);
    c->timer.async_wait([c](beast::error_code ec) {
      if (!ec) c->socket.close(ec);
    });
    net::async_write(c->socket, net::buffer(c->out), [this, c](beast::error_code ec, std::size_t) {
      std::string().swap(c->out);
      if (!ec) c->socket.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) {
        c->timer.cancel();
      } else {
        drain(c);
      }
    });
  }

  // What the client still sends is read and dropped until it closes, for a
  // short while. Every connection reads into the one sink: nothing of it is
  // looked at, and all of them run on this one thread.
  void drain(const std::shared_ptr<Conn>& c) {
    c->socket.async_read_some(net::buffer(sink_), [this, c](beast::error_code ec, std::size_t n) {
      c->drained += n;
      if (ec || c->drained > kRefusalLingerBytes) {
        c->timer.cancel();  // done: the last handler holding `c` closes it
      } else {
        drain(c);
      }
    });
  }

  const Engine& engine_;
  std::atomic<size_t> held_{0};  // connections taken and not yet closed; outlives those in ioc_
  std::array<char, 16 * 1024> sink_;
  Context ctx_;  // the thread's, reused for every refusal
  net::io_context ioc_{1};
  std::thread thread_;  // last: started once the rest is ready
};

// Connections whose account takes a call that may wait to tell (JudgePeer:
// the kernel's answer late, /proc/net to read, the machine's addresses to
// ask), judged one after another on one thread.
class Checker {
 public:
  using Decide = std::function<void(const Accepted&, PeerVerdict)>;
  explicit Checker(Decide decide) : decide_(std::move(decide)), thread_([this] { run(); }) {}
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  // Closes what is still waiting, unjudged.
  ~Checker() {
    {
      util::MutexLock lock(&mu_);
      stop_ = true;
      ready_.Signal();
    }
    thread_.join();
    util::MutexLock lock(&mu_);
    for (const Accepted& a : queue_) ::close(a.fd);
  }

  // Takes the connection over. Callable from any thread. Beyond kMaxQueued
  // waiting, one is refused unjudged.
  void Add(const Accepted& a) {
    try {
      util::MutexLock lock(&mu_);
      if (!stop_ && queue_.size() < kMaxQueued) {
        queue_.push_back(a);
        ready_.Signal();
        return;
      }
    } catch (const std::bad_alloc&) {  // refused, like one beyond the limit
    }
    decide_(a, PeerVerdict::kRefuse);
  }

 private:
  static constexpr size_t kMaxQueued = 1024;

  void run() {
    for (;;) {
      Accepted a;
      {
        util::MutexLock lock(&mu_);
        while (!stop_ && queue_.empty()) ready_.Wait();
        if (stop_) return;
        a = queue_.front();
        queue_.pop_front();
      }
      decide_(a, JudgePeer(a.fd, a.peer, a.listening));
    }
  }

  const Decide decide_;
  util::Mutex mu_;
  util::CondVar ready_{&mu_};
  std::deque<Accepted> queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once the rest is ready
};

// Where accepted connections go: the account check, then the cap, then a
// thread each. The accepting thread never waits here: a connection the
// check cannot settle at once goes to the checker thread, a refused one to
// the refusal thread. Refused connections never count against the cap.
class Gate {
 public:
  Gate(const Engine& engine, bool checkPeer, std::atomic<int>& connections)
      : engine_(engine), connections_(connections), max_(MaxConnections()) {
    if (!checkPeer) return;
    refuser_ = std::make_unique<Refuser>(engine);
    checker_ = std::make_unique<Checker>([this](const Accepted& a, PeerVerdict v) { decide(a, v); });
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    checker_.reset();  // first: it hands connections to the refuser
    refuser_.reset();
  }

  // Takes the connection over.
  void Take(const Accepted& a) {
    if (!refuser_) return admit(a);
    PeerVerdict v = JudgePeerNow(a.fd, a.peer, a.listening);
    if (v == PeerVerdict::kPending) return checker_->Add(a);
    decide(a, v);
  }

 private:
  void decide(const Accepted& a, PeerVerdict v) {
    if (v == PeerVerdict::kAdmit) return admit(a);
    refuser_->Add(a);
  }

  // A thread for the connection, unless the cap is reached: then 503.
  void admit(const Accepted& a) {
    if (connections_.fetch_add(1) >= max_) {
      connections_.fetch_sub(1);
      sendBusyAndClose(a.fd);
      return;
    }
    try {
      std::thread([&engine = engine_, &connections = connections_, a] {
        serveConnection(engine, a.fd, a.peer, a.peerLen, portOf(a.listening));
        connections.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      connections_.fetch_sub(1);
      sendBusyAndClose(a.fd);  // no thread to serve it
    }
  }

  const Engine& engine_;
  std::atomic<int>& connections_;  // Outlives the gate: sessions go on after it.
  const int max_;
  std::unique_ptr<Refuser> refuser_;  // Both null while the check is off.
  std::unique_ptr<Checker> checker_;
};

struct Listener {
  int fd;
  std::string address;    // As shown in the debug line.
  sockaddr_storage bound;  // The address actually bound.
};

// Opens a listening socket on host:port. `optional` marks an address the
// machine may lack (::1 without IPv6): failing there is not an error.
util::Error listenOn(const std::string& host, int64_t port, bool optional, std::vector<Listener>* out) {
  std::string shown = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                          : fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (optional) return {};
    return util::Error(fmt::format("listen tcp {}: {}", shown, gai_strerror(rc)));
  }
  // An empty host resolves to both wildcards; one dual-stack socket on the
  // IPv6 one covers both where the machine has IPv6.
  const addrinfo* pick = res;
  if (host.empty()) {
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (pick->ai_family == AF_INET6) {
      // The IPv6 wildcard means every interface, IPv4 ones included; any
      // other IPv6 address means that address only.
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
      bool wildcard = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr);
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, wildcard ? &zero : &one, sizeof one);
    }
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    if (optional && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) return {};
    return util::Error(fmt::format("listen tcp {}: bind: {}", shown, std::strerror(err)));
  }
  Listener l{fd, shown, {}};
  socklen_t len = sizeof l.bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&l.bound), &len) != 0) {
    err = errno;
    ::close(fd);
    return util::Error(fmt::format("listen tcp {}: getsockname: {}", shown, std::strerror(err)));
  }
  out->push_back(l);
  return {};
}

}  // namespace

void ServeBytes(const Engine& engine, std::string_view bytes, const std::string& remote, ResponseWriter* out,
                int localPort) {
  Context ctx;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    limitParser(parser);
    beast::error_code ec;
    bool continued = false;  // 100 Continue sent, or not asked for, for this request
    // The parser returns after each element (the head, a chunk) and takes a
    // head only whole, so "needs more" with nothing consumed means the bytes
    // end inside it: the peer's end of stream.
    while (!parser.is_done()) {
      size_t used = bytes.empty() ? 0 : parser.put(net::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec && ec != bhttp::error::need_more) break;
      ec = {};
      if (!continued && parser.is_header_done()) {
        continued = true;
        if (!continueIfAsked(parser, *out)) return;
      }
      if (!parser.is_done() && (bytes.empty() || used == 0)) {
        // As a read reports it: nothing of a request yet is the peer's
        // orderly end, a part of one is a cut.
        if (!parser.got_some()) {
          ec = bhttp::error::end_of_stream;
        } else {
          parser.put_eof(ec);
          if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
        }
        break;
      }
    }
    if (ec) {
      if (std::string reply = readRefusal(ec); !reply.empty()) out->Send(reply);
      return;
    }
    bhttp::request<bhttp::string_body> req = parser.release();
    Request& r = Engine::RequestOf(ctx);
    const bool keepAlive = req.keep_alive();
    if (!fillRequest(req, remote, localPort, r)) {
      out->Send(RefusalReply(400, "400 Bad Request"));
      return;
    }
    engine.Serve(ctx, out, !keepAlive);
    if (ctx.TakenOver() || ctx.CloseAfterReply()) return;
  }
}

util::Error Server::ListenAndServe(const std::string& host, int64_t port) {
  util::Error err;
  std::vector<Listener> listeners;
  if (port < 0 || port > 65535) {
    err = util::Error(fmt::format("listen tcp: address {}: invalid port", port));
  } else if (host == "localhost") {
    err = listenOn("127.0.0.1", port, false, &listeners);
    if (!err) err = listenOn("::1", port, true, &listeners);
  } else {
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    err = listenOn(h, port, false, &listeners);
  }
  if (err) {
    for (const Listener& l : listeners) ::close(l.fd);
    DebugPrint(fmt::format("[ERROR] {}", err.Message()));
    return err;
  }
  // Decided by what was bound, not by how -host spelled it ("127.1",
  // "LOCALHOST" and "localhost" all end on loopback).
  std::vector<sockaddr_storage> bound;
  for (const Listener& l : listeners) bound.push_back(l.bound);
  for (const std::string& name : HostNamesFor(bound)) engine_.RequestGuard().AllowHostName(name);
  engine_.RequestGuard().AllowHostName(host);  // a name the owner chose to listen on is the owner's
  // Once, before serving: without a working lookup every local client
  // would be refused, which is better said now than at each request.
  if (peerCheck_) err = CheckPeerLookup(listeners.front().bound);
  if (err) {
    for (const Listener& l : listeners) ::close(l.fd);
    DebugPrint(fmt::format("[ERROR] {}", err.Message()));
    return err;
  }
  DebugPrint(fmt::format("Listening and serving HTTP on {}", host == "localhost" ? fmt::format("localhost:{}", port)
                                                                                  : listeners.front().address));

  std::vector<pollfd> fds;
  for (const Listener& l : listeners) fds.push_back({l.fd, POLLIN, 0});
  // A byte on this pipe (StopAccepting) ends the loop.
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    fds.push_back({wake[0], POLLIN, 0});
    wakeFd_.store(wake[1]);
  }
  // The account check's threads (while it is on), until accepting ends.
  std::optional<Gate> gate;
  try {
    gate.emplace(engine_, peerCheck_, connections_);
  } catch (const std::system_error& e) {
    err = util::Error(fmt::format("accept: {}", e.what()));
    stopRequested_.store(true);
  }
  std::chrono::milliseconds backoff{0};
  while (!stopRequested_.load()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      err = util::Error(fmt::format("accept: poll: {}", std::strerror(errno)));
      break;
    }
    if (stopRequested_.load()) break;
    for (size_t i = 0; i < listeners.size(); ++i) {
      const pollfd& p = fds[i];
      if ((p.revents & POLLIN) == 0) continue;
      sockaddr_storage peer{};
      socklen_t peerLen = sizeof peer;
      int fd = ::accept4(p.fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory: the connection stays queued and the
          // socket readable, so wait a little for other connections to end
          // rather than spin.
          backoff = std::min<std::chrono::milliseconds>(
              std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(10)),
              std::chrono::milliseconds(100));
          std::this_thread::sleep_for(backoff);
        }
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      gate->Take(Accepted{fd, peer, peerLen, listeners[i].bound});
    }
  }
  for (const Listener& l : listeners) ::close(l.fd);
  gate.reset();
  // The write end stays open: a late StopAccepting must not write into a
  // descriptor number reused since.
  if (wake[0] >= 0) ::close(wake[0]);
  if (err) DebugPrint(fmt::format("[ERROR] {}", err.Message()));
  return err;
}

void Server::StopAccepting() {
  stopRequested_.store(true);
  const int fd = wakeFd_.load();
  if (fd >= 0) (void)!::write(fd, "x", 1);
}

}  // namespace http
