#include "app/web/http/peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/log/log.h"
#include "app/util/file.h"
#include "app/util/mutex.h"
#include "app/web/http/guard.h"

namespace http {
namespace {

// The module the refusals are reported under: the HTTP API's.
const logging::Logger gLog("web");

// One end of a TCP connection. An IPv4 address mapped into IPv6 is kept as
// IPv4: the kernel finds such a socket either way, and both ends must be
// compared alike.
struct Endpoint {
  int family = 0;            // AF_INET or AF_INET6
  unsigned char addr[16]{};  // network order; the first 4 bytes for AF_INET
  uint16_t port = 0;         // network order

  size_t addrLen() const { return family == AF_INET ? 4 : 16; }
  bool sameAddress(const Endpoint& o) const {
    return family == o.family && std::memcmp(addr, o.addr, addrLen()) == 0;
  }
  bool operator==(const Endpoint& o) const { return sameAddress(o) && port == o.port; }
};

void setV6(Endpoint* e, const void* addr16) {
  const auto* a = static_cast<const unsigned char*>(addr16);
  in6_addr a6;
  std::memcpy(&a6, a, 16);
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    e->family = AF_INET;
    std::memcpy(e->addr, a + 12, 4);
  } else {
    e->family = AF_INET6;
    std::memcpy(e->addr, a, 16);
  }
}

bool toEndpoint(const sockaddr_storage& s, Endpoint* e) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    e->family = AF_INET;
    std::memcpy(e->addr, &a.sin_addr, 4);
    e->port = a.sin_port;
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    setV6(e, &a.sin6_addr);
    e->port = a.sin6_port;
    return true;
  }
  return false;
}

util::Error toEndpoints(const sockaddr_storage& client, const sockaddr_storage& server, Endpoint* c, Endpoint* s) {
  if (!toEndpoint(client, c) || !toEndpoint(server, s)) return util::Error("not a TCP/IP connection");
  if (c->family != s->family) return util::Error("the connection's ends have different address families");
  return {};
}

// An end as a socket-diagnostics reply names it: the socket's own family.
Endpoint fromDiag(uint8_t family, const uint32_t addr[4], uint16_t port) {
  Endpoint e;
  if (family == AF_INET) {
    e.family = AF_INET;
    std::memcpy(e.addr, addr, 4);
  } else {
    setV6(&e, addr);
  }
  e.port = port;
  return e;
}

util::Error sysError(std::string_view what, int err) {
  return util::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Said by a lookup asked not to wait when waiting is what it would take.
constexpr std::string_view kErrWouldWait = "socket diagnostics: the answer is not in yet";

// Waits up to a second for the kernel's answer (it is normally queued
// before sendto returns) and reads it into `buf`; unless `wait`, returns
// kErrWouldWait rather than wait at all.
util::Error receive(int fd, char* buf, size_t size, ssize_t* got, bool wait) {
  for (;;) {
    *got = ::recv(fd, buf, size, MSG_DONTWAIT);
    if (*got >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("socket diagnostics: recv", errno);
    if (!wait) return util::Error(kErrWouldWait);
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR) return sysError("socket diagnostics: poll", errno);
    if (ready == 0) return util::Error("socket diagnostics: no answer");
  }
}

// The four-tuple as /proc/net/tcp{,6} prints it: each 32-bit word of the
// address, as stored in memory, printed as a host-order number in hex; then
// the port in hex. An IPv4 address in the tcp6 table appears mapped.
std::string procText(const Endpoint& e, bool v6Table) {
  unsigned char a[16]{};
  size_t words = 4;
  if (e.family == AF_INET6) {
    std::memcpy(a, e.addr, 16);
  } else if (v6Table) {
    a[10] = a[11] = 0xff;
    std::memcpy(a + 12, e.addr, 4);
  } else {
    std::memcpy(a, e.addr, 4);
    words = 1;
  }
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, a + 4 * i, 4);
    out += fmt::format("{:08X}", w);
  }
  out += fmt::format(":{:04X}", ntohs(e.port));
  return out;
}

// The next blank-separated field of `line`, consumed.
std::string_view nextField(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

bool parseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  *out = v;
  return true;
}

// Looks the four-tuple up in one table. Returns kErrPeerNotFound when the
// table has no such row; *missing is set when the table itself does not
// exist (no IPv6 on this machine).
util::Error scanTable(const std::string& path, const std::string& local, const std::string& remote, uid_t* uid,
                      bool* missing) {
  std::vector<uint8_t> bytes;
  int errnum = 0;
  *missing = false;
  if (util::Error err = util::ReadFile(path, &bytes, &errnum)) {
    *missing = errnum == ENOENT;
    return err;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  text.remove_prefix(std::min(text.size(), text.find('\n') + 1));  // the column titles
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::string_view f[10];
    for (std::string_view& field : f) field = nextField(line);
    if (f[1] != local || f[2] != remote) continue;
    uint64_t owner = 0, inode = 0;
    if (!parseDecimal(f[7], &owner) || !parseDecimal(f[9], &inode)) {
      return util::Error(fmt::format("{}: unreadable row for {}", path, local));
    }
    if (inode == 0) return util::Error(kErrPeerClosed);
    *uid = static_cast<uid_t>(owner);
    return {};
  }
  return util::Error(kErrPeerNotFound);
}

bool isWildcard(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(s).sin_addr.s_addr == htonl(INADDR_ANY);
  if (s.ss_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(s).sin6_addr);
  return true;  // unknown: ask the socket
}

// Refusals already reported, so that a client that keeps trying cannot fill
// the log.
util::Mutex gSeenMu;
std::set<uid_t> gSeenUids GUARDED_BY(gSeenMu);
std::set<std::string> gSeenReasons GUARDED_BY(gSeenMu);

// Returns true iff `uid` was not reported before (and records it).
bool firstUid(uid_t uid) {
  util::MutexLock lock(&gSeenMu);
  return gSeenUids.insert(uid).second;
}

bool firstReason(const std::string& reason) {
  util::MutexLock lock(&gSeenMu);
  return gSeenReasons.insert(reason).second;
}

std::string peerText(const sockaddr_storage& s) {
  Endpoint e;
  if (!toEndpoint(s, &e)) return "?";
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(e.family, e.addr, text, sizeof text);
  return e.family == AF_INET6 ? fmt::format("[{}]:{}", text, ntohs(e.port))
                              : fmt::format("{}:{}", text, ntohs(e.port));
}

// Connects to `target`; returns the connected descriptor or -1 with errno.
int connectTo(const sockaddr_storage& target) {
  util::UniqueFd fd(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return -1;
  timeval limit{2, 0};  // connect's time limit
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  socklen_t len = target.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&target), len);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? fd.Release() : -1;
}

// Netlink sockets kept between lookups: opening one, and the kernel's
// binding it at its first send, cost about as much as the lookup itself.
// Only a socket whose exchange completed comes back.
constexpr size_t kDiagPoolMax = 16;
util::Mutex gDiagPoolMu;
std::vector<int> gDiagPool GUARDED_BY(gDiagPoolMu);
std::atomic<uint32_t> gDiagSeq{1};

// Set once the kernel has answered a lookup with a socket: it has TCP
// diagnostics, so its "no such socket" can be believed.
std::atomic<bool> gDiagWorks{false};

// A netlink socket for socket diagnostics, or -1 with errno.
int takeDiagSocket() {
  {
    util::MutexLock lock(&gDiagPoolMu);
    if (!gDiagPool.empty()) {
      int fd = gDiagPool.back();
      gDiagPool.pop_back();
      return fd;
    }
  }
  return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

void giveBackDiagSocket(int fd) {
  {
    util::MutexLock lock(&gDiagPoolMu);
    if (gDiagPool.size() < kDiagPoolMax) {
      gDiagPool.push_back(fd);
      return;
    }
  }
  ::close(fd);
}

// The result a socket-diagnostics answer `h` to the lookup of the client
// end `c` of a connection to `s` stands for.
util::Error readAnswer(const nlmsghdr& h, const Endpoint& c, const Endpoint& s, uid_t* uid) {
  if (h.nlmsg_type == NLMSG_ERROR) {
    if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return util::Error("socket diagnostics: short answer");
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error;
    // ENOENT is also what a kernel without TCP diagnostics answers: unless
    // it has answered before, the caller asks the other way too.
    if (error == ENOENT) return util::Error(kErrPeerNotFound);
    return sysError("socket diagnostics", error);
  }
  if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return util::Error("socket diagnostics: unexpected answer");
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
  // The lookup falls back to a listening socket when no connection
  // matches: only the very four-tuple counts.
  if (!(fromDiag(m->idiag_family, m->id.idiag_src, m->id.idiag_sport) == c) ||
      !(fromDiag(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport) == s)) {
    return util::Error(kErrPeerNotFound);
  }
  gDiagWorks.store(true, std::memory_order_relaxed);
  // A socket no process holds (closed, or a time-wait remnant, which
  // reports uid 0) names nobody.
  if (m->idiag_inode == 0) return util::Error(kErrPeerClosed);
  *uid = m->idiag_uid;
  return {};
}

// The socket-diagnostics lookup. The kernel answers an exact lookup while
// sendto runs, so the answer is normally there at once; unless `wait`,
// returns kErrWouldWait when it is not (the socket, whose late answer could
// be taken for another lookup's, is closed then). The kernel loads its TCP
// diagnostics module at the first lookup, which may wait for modprobe: the
// start-up self-check (CheckPeerLookup) makes that one.
util::Error sockDiag(const sockaddr_storage& client, const sockaddr_storage& server, uid_t* uid, bool wait) {
  Endpoint c, s;
  if (util::Error err = toEndpoints(client, server, &c, &s)) return err;
  util::UniqueFd fd(takeDiagSocket());
  if (!fd.Valid()) return sysError("socket diagnostics: socket", errno);

  // An exact lookup (no dump flag): the socket whose own end is the client's.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = gDiagSeq.fetch_add(1, std::memory_order_relaxed);
  msg.req.sdiag_family = static_cast<uint8_t>(c.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = c.port;
  msg.req.id.idiag_dport = s.port;
  std::memcpy(msg.req.id.idiag_src, c.addr, c.addrLen());
  std::memcpy(msg.req.id.idiag_dst, s.addr, s.addrLen());
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &msg, sizeof msg, wait ? 0 : MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return util::Error(kErrWouldWait);
    return sysError("socket diagnostics: sendto", errno);
  }

  // The kernel answers with one message: the socket, or an error. Anything
  // else on the socket (none is expected) is skipped by its sequence number.
  alignas(nlmsghdr) char buf[8192];
  for (int reads = 0; reads < 4; ++reads) {
    ssize_t got = 0;
    if (util::Error err = receive(fd.Get(), buf, sizeof buf, &got, wait)) return err;
    const size_t size = static_cast<size_t>(got);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;  // cut short
      if (h->nlmsg_seq == msg.nlh.nlmsg_seq) {
        util::Error result = readAnswer(*h, c, s, uid);
        giveBackDiagSocket(fd.Release());  // answered: nothing of this lookup is left on it
        return result;
      }
      at += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
  return util::Error(wait ? "socket diagnostics: no answer" : kErrWouldWait);
}

// Whether `a` is one of `list`'s addresses (mapped IPv4 as IPv4).
bool listed(const Endpoint& a, const ifaddrs* list) {
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, i->ifa_addr, i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    Endpoint e;
    if (toEndpoint(s, &e) && e.sameAddress(a)) return true;
  }
  return false;
}

}  // namespace

util::Error PeerUidBySockDiag(const sockaddr_storage& client, const sockaddr_storage& server, uid_t* uid) {
  return sockDiag(client, server, uid, true);
}

util::Error PeerUidByProcNet(const sockaddr_storage& client, const sockaddr_storage& server, uid_t* uid) {
  Endpoint c, s;
  if (util::Error err = toEndpoints(client, server, &c, &s)) return err;
  // An IPv4 client may hold an IPv4 socket or an IPv6 one connected to a
  // mapped address; an IPv6 client only the latter kind.
  struct Table {
    const char* path;
    bool v6;
  };
  const Table v4Tables[] = {{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}};
  const Table v6Tables[] = {{"/proc/net/tcp6", true}};
  std::span<const Table> tables = c.family == AF_INET ? std::span<const Table>(v4Tables) : std::span<const Table>(v6Tables);
  for (const Table& t : tables) {
    bool missing = false;
    util::Error err = scanTable(t.path, procText(c, t.v6), procText(s, t.v6), uid, &missing);
    if (err.Is(kErrPeerNotFound) || (missing && t.v6 && c.family == AF_INET)) continue;
    return err;
  }
  return util::Error(kErrPeerNotFound);
}

util::Error PeerUid(const sockaddr_storage& client, const sockaddr_storage& server, uid_t* uid) {
  util::Error diag = PeerUidBySockDiag(client, server, uid);
  if (!diag || diag.Is(kErrPeerClosed)) return diag;
  // Reading the tables takes milliseconds where sockets are many: only when
  // the kernel's answer may not mean what it says.
  if (diag.Is(kErrPeerNotFound) && gDiagWorks.load(std::memory_order_relaxed)) return diag;
  util::Error proc = PeerUidByProcNet(client, server, uid);
  if (!proc || proc.Is(kErrPeerClosed) || proc.Is(kErrPeerNotFound)) return proc;
  if (diag.Is(kErrPeerNotFound)) return diag;  // the tables are unreadable: the kernel's answer stands
  return util::Error(fmt::format("{}; {}", diag.Message(), proc.Message()));
}

namespace {

// PeerUid without waiting: the socket-diagnostics answer alone, or
// kErrWouldWait wherever PeerUid would go on to wait for it or to read
// /proc/net.
util::Error peerUidNow(const sockaddr_storage& client, const sockaddr_storage& server, uid_t* uid) {
  util::Error diag = sockDiag(client, server, uid, false);
  if (!diag || diag.Is(kErrPeerClosed)) return diag;
  if (diag.Is(kErrPeerNotFound) && gDiagWorks.load(std::memory_order_relaxed)) return diag;
  if (diag.Is(kErrPeerNotFound) || diag.Is(kErrWouldWait)) return util::Error(kErrWouldWait);
  // Not a TCP/IP connection, or mixed families: no other way tells more.
  Endpoint c, s;
  if (toEndpoints(client, server, &c, &s)) return diag;
  return util::Error(kErrWouldWait);  // the netlink socket failed: /proc/net may still tell
}

PeerVerdict refuseFor(const sockaddr_storage& client, const util::Error& err) {
  if (err.Is(kErrPeerClosed)) return PeerVerdict::kRefuse;  // gone: nobody to report
  if (firstReason(err.Message())) {
    gLog.Warning("connection from {} refused: its account cannot be determined ({})", peerText(client),
                 err.Message());
  }
  return PeerVerdict::kRefuse;
}

PeerVerdict judge(int fd, const sockaddr_storage& client, const sockaddr_storage& listening, bool wait) {
  // The service never changes accounts: asked once, not per connection.
  static const uid_t self = ::geteuid();
  sockaddr_storage server = listening;
  socklen_t len = sizeof server;
  const bool wildcard = isWildcard(listening);
  if (wildcard && ::getsockname(fd, reinterpret_cast<sockaddr*>(&server), &len) != 0) {
    return refuseFor(client, sysError("getsockname", errno));
  }
  // Only this machine reaches a loopback address: whatever a connection to
  // one says it comes from, it comes from here.
  const bool loopbackListener = !wildcard && IsLoopbackAddress(listening);
  uid_t uid = 0;
  util::Error err = wait ? PeerUid(client, server, &uid) : peerUidNow(client, server, &uid);
  if (err.Is(kErrWouldWait)) return PeerVerdict::kPending;
  if (!err) {
    if (uid == self) return PeerVerdict::kAdmit;
    if (firstUid(uid)) gLog.Warning("connection from uid {} refused: the service serves only uid {}", uid, self);
    return PeerVerdict::kRefuse;
  }
  if (!err.Is(kErrPeerNotFound) || loopbackListener) return refuseFor(client, err);
  // No socket here has the client's end: another machine's, unless the
  // address is this one's (a client end gone already, or hidden).
  if (!wait) return PeerVerdict::kPending;  // asking for the addresses is left to a thread that may wait
  if (IsMachineAddress(client)) return refuseFor(client, err);
  return PeerVerdict::kAdmit;
}

}  // namespace

PeerVerdict JudgePeer(int fd, const sockaddr_storage& client, const sockaddr_storage& listening) {
  return judge(fd, client, listening, true);
}

PeerVerdict JudgePeerNow(int fd, const sockaddr_storage& client, const sockaddr_storage& listening) {
  return judge(fd, client, listening, false);
}

bool AdmitPeer(int fd, const sockaddr_storage& client, const sockaddr_storage& listening) {
  return JudgePeer(fd, client, listening) == PeerVerdict::kAdmit;
}

bool IsMachineAddress(const sockaddr_storage& addr) {
  if (IsLoopbackAddress(addr)) return true;
  Endpoint a;
  if (!toEndpoint(addr, &a)) return false;
  ifaddrs* list = nullptr;
  // Without the list nothing says the address is not the machine's: it
  // counts as one, and the connection is refused.
  if (::getifaddrs(&list) != 0) return true;
  const bool found = listed(a, list);
  ::freeifaddrs(list);
  return found;
}

void ForgetReportedRefusalsForTesting() {
  util::MutexLock lock(&gSeenMu);
  gSeenUids.clear();
  gSeenReasons.clear();
}

util::Error CheckPeerLookup(const sockaddr_storage& listening) {
  auto fail = [](std::string_view reason) { return util::Error(fmt::format("{}: {}", kErrPeerLookup, reason)); };
  // Where to connect: the address itself, or for a wildcard loopback (an
  // IPv6 one may lack ::1 and take IPv4 through mapped addresses).
  std::vector<sockaddr_storage> targets;
  sockaddr_storage t = listening;
  if (t.ss_family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(t);
    if (a.sin_addr.s_addr == htonl(INADDR_ANY)) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    targets.push_back(t);
  } else if (t.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(t);
    if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) {
      a.sin6_addr = in6addr_loopback;
      targets.push_back(t);
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    }
    targets.push_back(t);
  } else {
    return fail("the server listens on no TCP/IP address");
  }
  int connectErr = 0;
  for (const sockaddr_storage& target : targets) {
    util::UniqueFd fd(connectTo(target));
    if (!fd.Valid()) {
      connectErr = errno;
      continue;
    }
    sockaddr_storage client{}, server{};
    socklen_t clientLen = sizeof client, serverLen = sizeof server;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&client), &clientLen) != 0 ||
        ::getpeername(fd.Get(), reinterpret_cast<sockaddr*>(&server), &serverLen) != 0) {
      return fail(sysError("getsockname", errno).Message());
    }
    uid_t uid = 0;
    if (util::Error err = PeerUid(client, server, &uid)) return fail(err.Message());
    if (uid != ::geteuid()) {
      return fail(fmt::format("a connection of its own shows as uid {}, not uid {}", uid, ::geteuid()));
    }
    return {};
  }
  return fail(sysError("connect to itself", connectErr).Message());
}

}  // namespace http
