// Event hub benchmark, with WebSocket clients of its own (plain sockets, one
// epoll thread reading them all).
//
// 0. Hub latency, in this process: from Broadcast to the frame being
//    readable at the last client; the hub alone, 500 events a round.
// 1. Latency, against the real binary: from a fake cjpeg-mod's exit (its last act writes a monotonic
//    timestamp) to the COMPRESS_SUCCESS frame being readable at the last of
//    the connected clients; median and p99 over 500 jobs per round, one job
//    at a time, rounds with 1 and with 50 clients interleaved (A B A B ...).
// 2. Throughput: a burst of 10 000 jobs that fail at once (PNG-named files
//    that are not images: COMPRESS_START then COMPRESS_FAILED, 20 000
//    events), from the include request to the last frame at every client;
//    rounds with 1 and 50 clients interleaved.
//
// Work files live in /dev/shm where it exists, so that disk writes of the
// task layer stay out of the figures.
//
//   build/bench/ws_events path/to/compress-server [rounds]
//
// The fake tool is ws_fake_cjpeg (ws_fake_cjpeg.cpp), next to this binary:
// small, so that its own exit adds little to what is measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/cfg/cfg.h"
#include "app/log/log.h"
#include "app/task/task_manager.h"
#include "app/web/http/settings.h"
#include "app/web/routes.h"
#include "app/web/ws.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLatencyJobs = 500;
constexpr int kBurstJobs = 10000;

// The monotonic clock is shared by all processes of the machine, so a stamp taken in the fake
// tool's process can be subtracted from a time read here.
int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

pid_t serverPid = -1;  // Killed on the way out.

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ws_events: %s\n", what.c_str());
  // The test matters: kill() with -1 would signal every process this user may signal.
  if (serverPid > 0) ::kill(serverPid, SIGKILL);
  std::exit(1);
}

// ---- Sockets.

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection returns -1 instead of ending the program, because the start-up loops call
  // this repeatedly until the server listens.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back small writes and add its delay to the timings.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send() may take only part of the buffer, so the loop goes on from `off`. MSG_NOSIGNAL turns
    // a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) Die("send failed");
    off += static_cast<size_t>(n);
  }
}

// POSTs `body` to `path` and returns the reply body.
std::string Post(int port, const std::string& path, const std::string& body) {
  int fd = Connect(port);
  if (fd < 0) Die("connect for POST failed");
  // HTTP/1.0: a large reply comes whole, not in chunks.
  SendAll(fd, "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  std::string reply;
  char buf[65536];
  // Reads until the server closes the connection, which marks the end of an HTTP/1.0 reply; no
  // length has to be parsed.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200 ", 0) != 0 && reply.rfind("HTTP/1.0 200 ", 0) != 0) Die("POST " + path + " failed: " + reply.substr(0, 80));
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

// ---- The server.

struct Server {
  // Stays -1 for the in-process server, which has no process of its own to kill.
  pid_t pid = -1;
  int port = 0;
  std::string logPath;
};

// Binding to port 0 lets the kernel pick an unused port. The socket is closed again so that the
// server can bind that number itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Server StartServer(const std::string& bin, const fs::path& work) {
  Server s;
  s.port = FreePort();
  s.logPath = (work / "server.log").string();
  s.pid = ::fork();
  if (s.pid == 0) {
    // Both output streams go to the log file, because Clients and the final summary count lines in
    // it.
    int out = ::open(s.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // The strings are named variables so that the pointers handed to execl stay valid during the
    // call.
    std::string port = std::to_string(s.port), tools = (work / "tools").string(), cache = (work / "cache").string();
    ::execl(bin.c_str(), bin.c_str(), "-port", port.c_str(), "-binDir", tools.c_str(), "-cacheDir", cache.c_str(),
            static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips the exit handlers and stdio buffers that the child
    // copied from the parent.
    _exit(127);
  }
  // Recorded before the wait, so that the Die below also kills a server that never started to
  // listen.
  serverPid = s.pid;
  // 200 attempts, 25 ms apart, give the server about five seconds.
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(s.port);
    if (fd >= 0) {
      ::close(fd);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  Die("the server did not start; see " + s.logPath);
}

// Lines of the server's log from byte `from` on that contain `needle`.
size_t CountInLog(const Server& s, const std::string& needle, std::streamoff from = 0) {
  std::ifstream in(s.logPath);
  in.seekg(from);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  return n;
}

// ---- WebSocket clients, all read by one epoll thread.

class Clients {
 public:
  // Connects `n` clients and waits until the server has registered them all.
  Clients(const Server& s, int n) : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::error_code ec;
    const auto logEnd = static_cast<std::streamoff>(fs::file_size(s.logPath, ec));
    for (int i = 0; i < n; ++i) {
      int fd = Connect(s.port);
      if (fd < 0) Die("WebSocket connect failed");
      // The service's own page's origin: the only page it trusts.
      const std::string authority = "127.0.0.1:" + std::to_string(s.port);
      SendAll(fd, "GET /ws HTTP/1.1\r\nHost: " + authority + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  "Origin: http://" + authority + "\r\n\r\n");
      std::string head;
      char c;
      while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(fd, &c, 1, 0) != 1) Die("handshake failed");
        head += c;
      }
      if (head.rfind("HTTP/1.1 101 ", 0) != 0) Die("handshake refused: " + head);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      conns_.push_back(Conn{fd, {}, 0});
    }
    for (size_t i = 0; i < conns_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(epfd_, EPOLL_CTL_ADD, conns_[i].fd, &ev);
    }
    for (int i = 0; i < 1000 && CountInLog(s, " +++ ", logEnd) < static_cast<size_t>(n); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader_ = std::thread([this] { readLoop(); });
  }

  ~Clients() {
    // The reader sees the flag after at most one 50 ms epoll wait. It is joined before the
    // descriptors are closed, so it never reads from a closed one.
    stop_ = true;
    reader_.join();
    for (Conn& c : conns_) ::close(c.fd);
    ::close(epfd_);
  }

  // Forgets what was received so far.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    success_.clear();
    // `buf` is left alone: it may hold the first part of a frame, and dropping that would make the
    // parser lose the frame boundaries.
    for (Conn& c : conns_) c.frames = 0;
    firstNs_ = lastNs_ = 0;
  }

  // Waits until every client received `frames` frames since Reset; returns false on time-out.
  bool WaitFrames(size_t frames, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked again after each parse() and once more at the time limit, so false
    // means that some client is still short of frames.
    return cv_.wait_for(lock, limit, [&] {
      return std::all_of(conns_.begin(), conns_.end(), [&](const Conn& c) { return c.frames >= frames; });
    });
  }

  // Waits until every client had the COMPRESS_SUCCESS frame of image `id`.
  bool WaitSuccess(const std::string& id, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      auto it = success_.find(id);
      // A success frame is counted once per client and ID, so the count equals the number of
      // connections when the last client has it.
      return it != success_.end() && it->second.clients == conns_.size();
    });
  }

  // Per image ID: when the last client had its COMPRESS_SUCCESS frame.
  std::unordered_map<std::string, int64_t> SuccessTimes() {
    std::lock_guard<std::mutex> lock(mu_);
    std::unordered_map<std::string, int64_t> out;
    for (const auto& [id, s] : success_) {
      // Images that have not reached every client are left out; the callers notice by comparing
      // the size with the number of jobs.
      if (s.clients == conns_.size()) out[id] = s.lastNs;
    }
    return out;
  }

  int64_t LastFrameNs() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastNs_;
  }

  size_t MinFrames() {
    std::lock_guard<std::mutex> lock(mu_);
    // Starts at the largest value so that the first client replaces it. The result is the count of
    // the slowest client, for the error message of a burst.
    size_t m = SIZE_MAX;
    for (const Conn& c : conns_) m = std::min(m, c.frames);
    return m;
  }

 private:
  struct Conn {
    int fd;
    // Bytes received but not yet parsed, at most an incomplete frame between two calls of parse().
    // Only the reader thread touches it once the thread runs.
    std::string buf;
    size_t frames;
  };
  struct Success {
    size_t clients = 0;
    int64_t lastNs = 0;
  };

  void readLoop() {
    epoll_event evs[64];
    char chunk[65536];
    while (!stop_) {
      // The 50 ms time-out lets the loop look at `stop_` even when no frames arrive.
      int n = ::epoll_wait(epfd_, evs, 64, 50);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[evs[i].data.u64];
        for (;;) {
          ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
          if (got <= 0) break;
          // Taken right after recv, before parsing and before waiting for the lock, so neither
          // counts as latency. All frames completed by one chunk share this time.
          const int64_t now = NowNs();
          c.buf.append(chunk, static_cast<size_t>(got));
          parse(c, now);
        }
      }
    }
  }

  // Takes the complete frames off the front of `c.buf` and leaves a partial one for the next
  // chunk. Frames from a server are unmasked, so the payload follows the length directly.
  void parse(Conn& c, int64_t now) {
    size_t pos = 0;
    std::lock_guard<std::mutex> lock(mu_);
    while (c.buf.size() - pos >= 2) {
      const auto* p = reinterpret_cast<const uint8_t*>(c.buf.data() + pos);
      // Lengths up to 125 fit into the second byte. A payload of 300 bytes has 126 there, followed
      // by 1 and 44: 1 * 256 + 44 = 300, with a header of 4 bytes.
      size_t len = p[1] & 0x7f, head = 2;
      if (len == 126) {
        if (c.buf.size() - pos < 4) break;
        len = (size_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        Die("unexpected 64-bit frame length");
      }
      if (c.buf.size() - pos < head + len) break;
      std::string_view payload(c.buf.data() + pos + head, len);
      pos += head + len;
      // Only text frames (opcode 1) count as events. `pos` has already moved on, so control frames
      // such as pings are consumed too.
      if ((p[0] & 0x0f) != 1) continue;
      ++c.frames;
      if (firstNs_ == 0) firstNs_ = now;
      lastNs_ = now;
      if (payload.find("COMPRESS_SUCCESS") != std::string_view::npos) {
        // The search text is 6 characters long, so `at` is the first character of the ID, which
        // ends at the next quote.
        size_t at = payload.find("\"id\":\"") + 6;
        Success& s = success_[std::string(payload.substr(at, payload.find('"', at) - at))];
        ++s.clients;
        s.lastNs = std::max(s.lastNs, now);
      }
    }
    // Erased once at the end, because `payload` points into the buffer while the loop runs.
    c.buf.erase(0, pos);
    cv_.notify_all();
  }

  int epfd_;
  std::vector<Conn> conns_;
  std::thread reader_;
  // Atomic because the destructor sets it while the reader tests it without holding the mutex.
  std::atomic<bool> stop_{false};
  // Guards the frame counts, `success_` and the two times, which the reader writes and the
  // measuring thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Success> success_;
  int64_t firstNs_ = 0, lastNs_ = 0;
};

// ---- Measurements.

// Image IDs by path, from an /include reply ({"files":[{"id":"1",...,"path":"..."},...]}).
std::unordered_map<std::string, std::string> IdsByPath(const std::string& reply) {
  std::unordered_map<std::string, std::string> ids;
  // An image whose job already ended leads with "compressedSize".
  for (size_t at = 0; (at = reply.find("\"id\":\"", at)) != std::string::npos;) {
    // A plain text scan that needs "id" ahead of "path" in each entry. 6 and 8 are the lengths of
    // the two search texts, quotes included.
    size_t idStart = at + 6, idEnd = reply.find('"', idStart);
    size_t pathStart = reply.find("\"path\":\"", idEnd) + 8, pathEnd = reply.find('"', pathStart);
    ids[reply.substr(pathStart, pathEnd - pathStart)] = reply.substr(idStart, idEnd - idStart);
    at = pathEnd;
  }
  return ids;
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // Nearest rank, rounded: for 500 values and q = 0.99, 494.01 + 0.5 gives index 494, the sixth
  // largest. Needs at least one value.
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

struct LatencyRound {
  double median, p99;
};

// One job at a time, so that each event's path is timed rather than jobs
// queueing behind each other for the two cores.
LatencyRound RunLatency(const Server& s, const fs::path& work, int clients, int round) {
  // A folder of its own per round gives every file a path that the server has not met in an
  // earlier round.
  fs::path folder = work / ("latency" + std::to_string(round));
  fs::create_directories(folder);
  // Begins with the marker bytes of a JPEG file; the rest is filler, not a picture that could be
  // decoded.
  const std::string jpeg = "\xff\xd8\xff\xe0" + std::string(4000, 'j');
  const fs::path stamps = work / "stamps";
  // Starts the round with an empty stamp file, so that only this round's tool runs are read below.
  fs::remove(stamps);

  Clients cs(s, clients);
  cs.Reset();
  std::unordered_map<std::string, std::string> ids;
  for (int i = 0; i < kLatencyJobs; ++i) {
    fs::path file = folder / ("img" + std::to_string(i) + ".jpg");
    std::ofstream(file) << jpeg;
    auto added = IdsByPath(Post(s.port, "/include", "{\"paths\":[\"" + file.string() + "\"]}"));
    if (added.size() != 1) Die("include registered " + std::to_string(added.size()) + " images");
    const std::string id = added.begin()->second;
    ids.insert(*added.begin());
    // Waiting here keeps one job in flight: the next file is only written once every client has
    // this result.
    if (!cs.WaitSuccess(id, std::chrono::seconds(30))) Die("no COMPRESS_SUCCESS for image " + id);
  }
  auto arrived = cs.SuccessTimes();

  std::vector<double> ms;
  std::ifstream in(stamps);
  std::string path;
  int64_t exitNs;
  // Each stamp holds a path and an exit time. The path leads to the image ID and the ID to the
  // arrival at the last client; the difference in ns / 1e6 is in ms.
  while (in >> path >> exitNs) {
    auto id = ids.find(path);
    if (id == ids.end()) continue;
    auto at = arrived.find(id->second);
    if (at != arrived.end()) ms.push_back(static_cast<double>(at->second - exitNs) / 1e6);
  }
  // Every job has to count, otherwise the percentiles would quietly come from fewer samples.
  if (ms.size() != kLatencyJobs) Die("only " + std::to_string(ms.size()) + " jobs succeeded at every client");
  return {Median(ms), Percentile(ms, 0.99)};
}

// The service's web side in this process: the route table served on a
// loopback port, the hub installed on a task manager that runs no jobs.
Server StartInProcess(const fs::path& work) {
  cfg::InitDefaults();
  http::Init();
  http::SetMode(http::Mode::kRelease);
  Server s;
  s.logPath = (work / "hub.log").string();
  int fd = ::open(s.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The log goes to a file here as well, because the Clients constructor looks for its
  // registration lines there.
  logging::InstallForTesting(std::make_unique<logging::FdWriter>(fd), logging::Level::INFO);
  // Static, since the hub and the detached server thread go on using it after this function has
  // returned.
  static task::TaskManager manager(1, cfg::CFG);
  web::InitEventHub(manager);
  s.port = FreePort();
  // The port is copied into the lambda, because the thread outlives `s` in this function. Nothing
  // joins the thread; it runs until the process ends.
  std::thread([port = s.port] {
    auto server = web::Router(manager);
    if (util::Error err = server->ListenAndServe("127.0.0.1", port)) Die("in-process server: " + err.Message());
  }).detach();
  for (int i = 0; i < 200; ++i) {
    if (int c = Connect(s.port); c >= 0) {
      ::close(c);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Die("the in-process server did not start");
}

// One event at a time through Broadcast, timed to the last client.
LatencyRound RunHubLatency(const Server& s, int clients, int round) {
  Clients cs(s, clients);
  cs.Reset();
  std::unordered_map<std::string, int64_t> broadcastNs;
  for (int i = 0; i < kLatencyJobs; ++i) {
    // The round number keeps IDs distinct over all rounds, for example "r3-17".
    const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
    // Stored before the call, so the time spent inside Broadcast is part of the latency.
    broadcastNs[id] = NowNs();
    // Carries the two things parse() looks for, the event name and a quoted "id", so the same
    // client code serves both latency tests.
    web::Broadcast(web::Event{{"compressedSize", int64_t{812}}, {"event", "COMPRESS_SUCCESS"}, {"id", id}});
    if (!cs.WaitSuccess(id, std::chrono::seconds(30))) Die("no frame for event " + id);
  }
  std::vector<double> ms;
  for (const auto& [id, at] : cs.SuccessTimes()) ms.push_back(static_cast<double>(at - broadcastNs[id]) / 1e6);
  if (ms.size() != kLatencyJobs) Die("only " + std::to_string(ms.size()) + " events reached every client");
  return {Median(ms), Percentile(ms, 0.99)};
}

struct BurstRound {
  double seconds, eventsPerSecond;
};

BurstRound RunBurst(const Server& s, const fs::path& work, int clients, int round) {
  fs::path folder = work / ("burst" + std::to_string(round));
  fs::create_directories(folder);
  // All files are written before the clients connect and the clock starts, so creating them is not
  // part of the result.
  for (int i = 0; i < kBurstJobs; ++i) std::ofstream(folder / (std::to_string(i) + ".png")) << "not an image";
  Clients cs(s, clients);
  cs.Reset();
  // Taken before the request. Frames that arrive while Post still waits for its reply are read and
  // stamped by the reader thread.
  const int64_t start = NowNs();
  Post(s.port, "/include", "{\"paths\":[\"" + folder.string() + "\"]}");
  // One start and one failure event per job: 2 * 10 000 = 20 000 frames for each client.
  const size_t events = 2 * kBurstJobs;
  if (!cs.WaitFrames(events, std::chrono::seconds(300))) {
    Die("burst round: a client got only " + std::to_string(cs.MinFrames()) + " of " + std::to_string(events) +
        " events (dropped?)");
  }
  const double secs = static_cast<double>(cs.LastFrameNs() - start) / 1e9;
  // Counts an event once, however many clients receive it. 20 000 events in 4 s are 5000 per
  // second; main multiplies by the clients for the frame rate.
  return {secs, static_cast<double>(events) / secs};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: ws_events path/to/compress-server [rounds]");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  ::signal(SIGPIPE, SIG_IGN);

  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process ID keeps the work directories of simultaneous runs apart.
  fs::path work = base / ("ws-events-" + std::to_string(::getpid()));
  fs::create_directories(work / "tools");
  fs::create_directories(work / "cache");
  // The server finds the fake tool under the real tool's name in its -binDir. The link target
  // comes from this program's own location, so the current directory does not matter.
  fs::create_symlink(fs::canonical("/proc/self/exe").parent_path() / "ws_fake_cjpeg", work / "tools" / "cjpeg-mod");
  ::setenv("WS_BENCH_STAMPS", (work / "stamps").c_str(), 1);
  // Comes after WS_BENCH_STAMPS is set, so that the server inherits the variable, and before
  // StartInProcess adds threads, as fork copies only the calling thread.
  Server server = StartServer(fs::absolute(argv[1]).string(), work);

  const int kinds[2] = {1, 50};
  std::map<int, std::vector<LatencyRound>> hub;
  Server inProcess = StartInProcess(work);
  std::printf("hub latency: Broadcast -> frame readable at the last client, in process, %d events a round\n",
              kLatencyJobs);
  std::printf("%-6s %-8s %10s %10s\n", "round", "clients", "median ms", "p99 ms");
  // `n` goes up with every run, not every round, so the runs with 1 and 50 clients get different
  // IDs.
  for (int r = 0, n = 0; r < rounds; ++r) {
    for (int clients : kinds) {
      LatencyRound l = RunHubLatency(inProcess, clients, n++);
      hub[clients].push_back(l);
      std::printf("%-6d %-8d %10.3f %10.3f\n", r + 1, clients, l.median, l.p99);
      std::fflush(stdout);
    }
  }
  std::printf("\n");

  std::map<int, std::vector<LatencyRound>> latency;
  std::map<int, std::vector<BurstRound>> burst;
  std::printf("event latency: fake tool exit -> COMPRESS_SUCCESS readable at the last client, %d jobs a round\n",
              kLatencyJobs);
  std::printf("%-6s %-8s %10s %10s\n", "round", "clients", "median ms", "p99 ms");
  for (int r = 0, n = 0; r < rounds; ++r) {
    for (int clients : kinds) {
      LatencyRound l = RunLatency(server, work, clients, n++);
      latency[clients].push_back(l);
      std::printf("%-6d %-8d %10.3f %10.3f\n", r + 1, clients, l.median, l.p99);
      std::fflush(stdout);
    }
  }
  std::printf("\nburst: %d jobs that fail at once (%d events), include request -> last frame at every client\n",
              kBurstJobs, 2 * kBurstJobs);
  std::printf("%-6s %-8s %10s %12s %16s\n", "round", "clients", "seconds", "events/s", "frames/s (all)");
  // `n` starts at 0 again; the folders do not collide with those of the latency rounds because
  // their names begin with "burst".
  for (int r = 0, n = 0; r < rounds; ++r) {
    for (int clients : kinds) {
      BurstRound b = RunBurst(server, work, clients, n++);
      burst[clients].push_back(b);
      std::printf("%-6d %-8d %10.3f %12.0f %16.0f\n", r + 1, clients, b.seconds, b.eventsPerSecond,
                  b.eventsPerSecond * clients);
      std::fflush(stdout);
    }
  }

  // Picks one field of each round through a member pointer and takes the median over the rounds.
  // With an even number of rounds this is the upper of the two middle values.
  auto med = [](const auto& v, auto field) {
    std::vector<double> x;
    for (const auto& e : v) x.push_back(e.*field);
    return Median(x);
  };
  const double m1 = med(latency[1], &LatencyRound::median), m50 = med(latency[50], &LatencyRound::median);
  const double p1 = med(latency[1], &LatencyRound::p99), p50 = med(latency[50], &LatencyRound::p99);
  const double e1 = med(burst[1], &BurstRound::eventsPerSecond), e50 = med(burst[50], &BurstRound::eventsPerSecond);
  const double h1 = med(hub[1], &LatencyRound::median), h50 = med(hub[50], &LatencyRound::median);
  const double hp1 = med(hub[1], &LatencyRound::p99), hp50 = med(hub[50], &LatencyRound::p99);
  std::printf("\nmedians of the rounds      1 client   50 clients   50/1\n");
  std::printf("hub median (ms)        %10.3f %12.3f %6.2f\n", h1, h50, h50 / h1);
  std::printf("hub p99 (ms)           %10.3f %12.3f %6.2f\n", hp1, hp50, hp50 / hp1);
  std::printf("latency median (ms)    %10.3f %12.3f %6.2f\n", m1, m50, m50 / m1);
  std::printf("latency p99 (ms)       %10.3f %12.3f %6.2f\n", p1, p50, p50 / p1);
  std::printf("burst events/s         %10.0f %12.0f %6.2f\n", e1, e50, e50 / e1);
  std::printf("target p99 < 5 ms with 50 clients: %s\n", p50 < 5.0 ? "met" : "NOT met");
  // Counts from the start of the server's log, so it covers all latency and burst rounds, but not
  // the in-process hub, which logs to another file.
  std::printf("dropped clients (send queue full / stalled): %zu\n",
              CountInLog(server, "!!! send queue full") + CountInLog(server, "!!! send stalled"));

  ::kill(server.pid, SIGKILL);
  ::waitpid(server.pid, nullptr, 0);
  // The server has been killed and reaped by now, so it can no longer create files in the tree
  // being removed.
  fs::remove_all(work);
  return 0;
}
