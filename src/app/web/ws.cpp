#include "app/web/ws.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <fmt/format.h>

#include "app/log/log.h"
#include "app/task/task_manager.h"
#include "app/util/mutex.h"
#include "app/web/events.h"
#include "app/web/http/raw_conn.h"
#include "app/web/ws_protocol.h"

namespace web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

logging::Logger wslog("WSAPI");


// Events the broadcaster takes at once and hands to each client as one batch:
// during a burst one post and one write per client carry many events, yet a
// batch stays far below the waiting limit.
constexpr size_t kMaxBatchEvents = 64;
// Closing may take this long: the last frames, our close frame, and reading
// what the peer still sends so that closing does not reset the connection
// and destroy the close frame in flight (http::LingeringClose, as long).
constexpr auto kCloseGrace = std::chrono::seconds(1);
constexpr auto kSendStall = std::chrono::seconds(kSendStallSeconds);
// The kernel's send buffer of a client connection, fixed: left to grow on
// its own it reaches megabytes for a client that stopped reading, tens of
// thousands of events held before the waiting limit even starts to count.
// Events are tiny, so this still holds a few thousand of them.
constexpr int kSendBufferBytes = 64 * 1024;

// Encoded text frames, back to back, shared by every client.
struct Batch {
  std::string frames;
  size_t count = 0;
};

class Connection;

// What the broadcaster holds of a registered connection.
struct ClientSlot {
  net::io_context::executor_type executor;  // The connection thread's; constant.
  // Touched only on the connection's thread: null once the connection is
  // being destroyed, so a batch posted too late is dropped.
  Connection* conn;
};

// Lock order: clientsMu and queueMu are never held together, and neither is
// held while calling the task system or doing I/O (posting to a connection's
// executor does none).
struct Hub {
  util::Mutex clientsMu;
  // The connections that receive events (a set; the value is always true).
  std::unordered_map<std::shared_ptr<ClientSlot>, bool> clients GUARDED_BY(clientsMu);
  util::Mutex queueMu;
  util::CondVar queued{&queueMu};
  std::deque<Event> bc GUARDED_BY(queueMu);  // Events not yet taken by the broadcaster.
  std::atomic<int> serving{0};  // Connections between their upgrade and their close.
};

// Never destroyed: the broadcaster and connection threads run until the
// process ends, past the destructors of static objects.
Hub& theHub() {
  static Hub* hub = new Hub;
  return *hub;
}

bool writeAll(http::RawConn& raw, std::string_view bytes) {
  raw.stream.expires_after(raw.ioTimeout);
  beast::error_code ec = http::Await(raw.ioc, [&](auto handler) {
    net::async_write(raw.stream, net::buffer(bytes.data(), bytes.size()), std::move(handler));
  });
  raw.stream.expires_never();
  return !ec;
}

// The Sec-WebSocket-Accept value answering `key`.
std::string acceptKey(std::string_view key) {
  beast::websocket::detail::sec_ws_accept_type accept;
  beast::websocket::detail::make_sec_ws_accept(accept, key);
  return std::string(accept.data(), accept.size());
}

// One accepted client on its connection's thread. Everything here runs on
// that thread: the read of client frames, the write queue, and the batches
// the broadcaster posts.
class Connection {
 public:
  explicit Connection(http::RawConn& raw)
      : raw_(raw), sock_(raw.stream.socket()), watch_(raw.ioc), grace_(raw.ioc), reader_(kMaxClientMessageBytes) {
    beast::error_code ec;
    sock_.non_blocking(true, ec);  // sends that would block return at once (see flush)
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Serves the client until the wait for its message ends; returns the
  /// wait's result. `early` holds bytes that arrived with the request head.
  std::string wait(std::string_view early);

  /// Ends the connection as the wait's ending requires, within kCloseGrace
  /// (plus a lingering read after a violation), and runs every batch posted
  /// so far. REQUIRES: wait() has returned.
  void close();

  /// Ends the wait with a close frame carrying `code` (the connection's
  /// thread only).
  void goAway(uint16_t code) {
    if (ending_ != Ending::kNone) return;
    closeCode_ = code;
    abort(Ending::kCloseFrame, "going away");
  }

  /// Queues a batch of frames (the connection's thread only).
  void enqueue(const Batch& batch) {
    if (ending_ != Ending::kNone) return;
    send(batch.frames, batch.count);
  }

 private:
  enum class Ending { kNone, kMessage, kCloseFrame, kViolation, kDropped, kBroken };

  void end(Ending how, std::string result) {
    if (ending_ != Ending::kNone) return;
    ending_ = how;
    result_ = std::move(result);
  }
  // Ends the wait and aborts the socket's pending operations.
  void abort(Ending how, std::string result) {
    end(how, std::move(result));
    beast::error_code ec;
    sock_.cancel(ec);
  }

  void startRead();
  void process();
  // Queues `count` frames and hands the socket what it takes now.
  void send(std::string_view frames, size_t count);
  void flush();
  void sent(size_t n);
  void armWatch();

  http::RawConn& raw_;
  tcp::socket& sock_;
  net::steady_timer watch_;  // Checks that waiting frames make progress.
  net::steady_timer grace_;  // Bounds close().
  ClientFrameReader reader_;

  Ending ending_ = Ending::kNone;
  std::string result_;        // The wait's result once ending_ is set.
  uint16_t closeCode_ = 0;    // The code of our close frame (kCloseFrame, kViolation).

  std::array<char, 16 * 1024> chunk_;  // Read target.
  std::string unparsed_;               // The start of a frame not complete yet.
  bool reading_ = false;

  // Frames are written with non-blocking sends as they come, so only frames
  // the kernel refused wait here, however late this thread gets to run.
  std::string out_;         // Frames queued; the first sent_ bytes are written.
  size_t sent_ = 0;
  struct Part {
    size_t end;     // Offset in out_ just past this batch.
    size_t frames;
  };
  std::deque<Part> parts_;  // The batches not wholly written, in order.
  size_t waiting_ = 0;      // Frames of parts_.
  bool awaitingRoom_ = false;  // Waiting for the socket to take more.
  bool writeFailed_ = false;   // Nothing more can be sent.
  bool watchArmed_ = false;
  Clock::time_point lastProgress_;  // Bytes last taken, or frames queued into an empty queue.
};

std::string Connection::wait(std::string_view early) {
  raw_.ioc.restart();
  unparsed_.assign(early);
  process();
  while (ending_ == Ending::kNone && raw_.ioc.run_one() != 0) {
  }
  if (ending_ == Ending::kNone) end(Ending::kBroken, "connection lost");  // cannot happen: a read is pending
  return result_;
}

void Connection::startRead() {
  reading_ = true;
  sock_.async_read_some(net::buffer(chunk_), [this](const beast::error_code& ec, size_t n) {
    reading_ = false;
    if (ending_ != Ending::kNone) return;
    if (ec) return end(Ending::kBroken, ec == net::error::eof ? std::string(kEndOfStream) : ec.message());
    unparsed_.append(chunk_.data(), n);
    process();
  });
}

void Connection::process() {
  std::string_view in(unparsed_);
  for (;;) {
    ClientFrameReader::Result r = reader_.Next(&in);
    switch (r.kind) {
      case ClientFrameReader::Kind::kNeedMore:
        unparsed_.erase(0, unparsed_.size() - in.size());
        return startRead();
      case ClientFrameReader::Kind::kPing: {
        std::string pong;
        AppendFrame(pong, Opcode::kPong, r.payload);
        send(pong, 1);
        if (ending_ != Ending::kNone) return;
        continue;
      }
      case ClientFrameReader::Kind::kPong:
        continue;
      case ClientFrameReader::Kind::kMessage:
        return end(Ending::kMessage, std::string(kNoError));
      case ClientFrameReader::Kind::kClose:
        closeCode_ = r.code;
        return end(Ending::kCloseFrame, std::string(kEndOfStream));
      case ClientFrameReader::Kind::kProtocolError:
        closeCode_ = kCloseProtocolError;
        return end(Ending::kViolation, r.unmasked ? std::string(kEndOfStream) : "protocol error: " + std::string(r.error));
      case ClientFrameReader::Kind::kTooBig:
        closeCode_ = kCloseTooBig;
        return end(Ending::kViolation, std::string(r.error));
    }
  }
}

void Connection::send(std::string_view frames, size_t count) {
  if (writeFailed_) return;
  if (sent_ == out_.size()) lastProgress_ = Clock::now();
  out_.append(frames);
  parts_.push_back(Part{out_.size(), count});
  waiting_ += count;
  flush();
  // A client that does not read must not make the service hold events for
  // it without bound, nor delay anyone else: past the limit it is dropped.
  if (waiting_ > kMaxWaitingFrames && ending_ == Ending::kNone) abort(Ending::kDropped, std::string(kErrSendQueueFull));
}

void Connection::flush() {
  while (!awaitingRoom_ && !writeFailed_ && sent_ < out_.size()) {
    beast::error_code ec;
    size_t n = sock_.write_some(net::buffer(out_.data() + sent_, out_.size() - sent_), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      awaitingRoom_ = true;
      armWatch();
      sock_.async_wait(tcp::socket::wait_write, [this](const beast::error_code& e) {
        awaitingRoom_ = false;
        if (!e) flush();
      });
      return;
    }
    if (ec) {
      writeFailed_ = true;
      // The events cannot reach this client any more: end its connection.
      return abort(Ending::kBroken, ec.message());
    }
    sent(n);
  }
}

void Connection::sent(size_t n) {
  sent_ += n;
  lastProgress_ = Clock::now();
  while (!parts_.empty() && parts_.front().end <= sent_) {
    waiting_ -= parts_.front().frames;
    parts_.pop_front();
  }
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  } else if (sent_ >= 64 * 1024) {
    out_.erase(0, sent_);
    for (Part& p : parts_) p.end -= sent_;
    sent_ = 0;
  }
}

void Connection::armWatch() {
  if (watchArmed_) return;
  watchArmed_ = true;
  watch_.expires_at(lastProgress_ + kSendStall);
  watch_.async_wait([this](const beast::error_code& ec) {
    watchArmed_ = false;
    if (ec || !awaitingRoom_ || ending_ != Ending::kNone) return;
    if (Clock::now() - lastProgress_ >= kSendStall) return abort(Ending::kDropped, std::string(kErrSendStalled));
    armWatch();
  });
}

void Connection::close() {
  raw_.ioc.restart();
  const bool sendClose = ending_ == Ending::kCloseFrame || ending_ == Ending::kViolation;
  // Frames already queued go out before the close frame: it must not land
  // inside one half written, and they are few (the waiting limit).
  if (sendClose) {
    std::string frame;
    AppendCloseFrame(frame, closeCode_);
    send(frame, 1);
  } else {
    beast::error_code ec;
    sock_.cancel(ec);
  }
  bool graceArmed = true, graceExpired = false;
  grace_.expires_after(kCloseGrace);
  grace_.async_wait([&](const beast::error_code& e) {
    graceArmed = false;
    if (e) return;
    graceExpired = true;
    beast::error_code ignored;
    sock_.cancel(ignored);
  });
  while ((reading_ || awaitingRoom_) && raw_.ioc.run_one() != 0) {
  }
  grace_.cancel();
  watch_.cancel();
  while ((graceArmed || watchArmed_) && raw_.ioc.run_one() != 0) {
  }
  raw_.ioc.poll();  // Batches posted before the removal: enqueue() drops them now.
  // After a violation the peer may still be sending (the rest of a message
  // too big): read it away before the socket is closed.
  if (ending_ == Ending::kViolation && !writeFailed_ && !graceExpired && sent_ == out_.size()) http::LingeringClose(raw_);
}

// Registers a connection in the client set for the lifetime of the object.
class Registration {
 public:
  Registration(std::shared_ptr<ClientSlot> slot, const std::string& peer) : slot_(std::move(slot)), peer_(peer) {
    Hub& hub = theHub();
    {
      util::MutexLock lock(&hub.clientsMu);
      hub.clients.emplace(slot_, true);
    }
    wslog.Info("+++ {}", peer_);
  }
  ~Registration() {
    Hub& hub = theHub();
    {
      util::MutexLock lock(&hub.clientsMu);
      hub.clients.erase(slot_);
    }
    wslog.Info("xxx {}", peer_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  const std::shared_ptr<ClientSlot> slot_;
  const std::string& peer_;
};

void serve(http::RawConn& raw, const std::string& peer) {
  struct Serving {
    Serving() { theHub().serving.fetch_add(1); }
    ~Serving() { theHub().serving.fetch_sub(1); }
  } serving;
  auto early = raw.buffer.data();
  std::string earlyBytes(static_cast<const char*>(early.data()), early.size());
  raw.buffer.consume(raw.buffer.size());
  beast::error_code ec;
  raw.stream.socket().set_option(net::socket_base::send_buffer_size(kSendBufferBytes), ec);
  Connection conn(raw);
  auto slot = std::make_shared<ClientSlot>(ClientSlot{raw.ioc.get_executor(), &conn});
  // Declared after conn, so it runs first on every way out: a batch that
  // outlives the connection in the context's queue finds no connection.
  struct Unlink {
    ClientSlot& slot;
    ~Unlink() { slot.conn = nullptr; }
  } unlink{*slot};
  {
    Registration registration(slot, peer);
    std::string result = conn.wait(earlyBytes);
    wslog.Error("!!! {}", result);
  }
  // Removed from the set: no batch is posted to it any more, and close() runs
  // the ones already posted.
  conn.close();
}

void foreverDoBroadcast() {
  Hub& hub = theHub();
  std::vector<Event> events;
  for (;;) {
    events.clear();
    {
      util::MutexLock lock(&hub.queueMu);
      while (hub.bc.empty()) hub.queued.Wait();
      while (!hub.bc.empty() && events.size() < kMaxBatchEvents) {
        events.push_back(std::move(hub.bc.front()));
        hub.bc.pop_front();
      }
    }
    auto batch = std::make_shared<Batch>();
    for (const Event& e : events) AppendFrame(batch->frames, Opcode::kText, EventJSON(e));
    batch->count = events.size();
    util::MutexLock lock(&hub.clientsMu);
    for (const auto& entry : hub.clients) {
      std::shared_ptr<ClientSlot> slot = entry.first;
      net::post(slot->executor, [slot, batch] {
        if (slot->conn != nullptr) slot->conn->enqueue(*batch);
      });
    }
  }
}

void onCompressStart(task::TaskImage& image) {
  Broadcast(Event{{"event", std::string(kEventStart)}, {"id", image.ID}});
}

// CompressedSize is read without the image's lock, so the hook never waits
// for another compression of the same image.
void onCompressSuccess(task::TaskImage& image) {
  Broadcast(
      Event{{"event", std::string(kEventSuccess)}, {"id", image.ID}, {"compressedSize", image.CompressedSize()}});
}

void onCompressFailed(task::TaskImage& image, const util::Error& err) {
  Broadcast(Event{{"event", std::string(kEventFailed)}, {"id", image.ID}, {"error", err.Message()}});
}

}  // namespace

void InitEventHub(task::TaskManager& manager) {
  theHub();
  std::thread(foreverDoBroadcast).detach();
  manager.OnCompressStart = onCompressStart;
  manager.OnCompressSuccess = onCompressSuccess;
  manager.OnCompressFailed = onCompressFailed;
}

void WebSocketAPI(http::Context& c) {
  http::RawConn* raw = c.TakeOver();
  if (raw == nullptr) return;
  raw->stream.expires_never();
  std::string protocol;
  if (auto refusal = CheckHandshake(c.Req(), c.OriginPasses(), &protocol)) {
    if (writeAll(*raw, RefusalBytes(*refusal))) http::LingeringClose(*raw);
    return;
  }
  std::string key(http::TrimBlanks(c.Req().headers.Get("Sec-WebSocket-Key")));
  if (!writeAll(*raw, SwitchingProtocolsBytes(acceptKey(key), protocol))) return;
  serve(*raw, c.Req().remoteAddr);
}

void CloseAllClients(uint16_t code, std::chrono::milliseconds timeout) {
  Hub& hub = theHub();
  {
    util::MutexLock lock(&hub.clientsMu);
    for (const auto& entry : hub.clients) {
      std::shared_ptr<ClientSlot> slot = entry.first;
      net::post(slot->executor, [slot, code] {
        if (slot->conn != nullptr) slot->conn->goAway(code);
      });
    }
  }
  const auto until = Clock::now() + timeout;
  while (hub.serving.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Broadcast(Event event) {
  wslog.Info("~~> {}", EventText(event));
  Hub& hub = theHub();
  util::MutexLock lock(&hub.queueMu);
  hub.bc.push_back(std::move(event));
  hub.queued.Signal();
}

std::string EventJSON(const Event& event) {
  http::Json::Object o;
  for (const auto& [name, value] : event) {
    o.emplace(name, std::visit([](const auto& v) { return http::Json(v); }, value));
  }
  return http::Json(std::move(o)).Dump();
}

std::string EventText(const Event& event) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : event) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    std::visit([&](const auto& v) { out += fmt::format("{}", v); }, value);
  }
  out += ']';
  return out;
}

}  // namespace web
