#include "app/web/http/peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/log/log.h"
#include "app/util/file.h"

namespace http {
namespace {

using Lookup = util::Error (*)(const sockaddr_storage&, const sockaddr_storage&, uid_t*);

struct Way {
  const char* name;
  Lookup lookUp;
};
// The combined lookup and each way of asking alone: the fallback must give
// the same answers as the first choice.
const Way kWays[] = {{"PeerUid", PeerUid}, {"sock_diag", PeerUidBySockDiag}, {"/proc/net", PeerUidByProcNet}};

sockaddr_storage parse(const char* text, uint16_t port) {
  sockaddr_storage s{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (::inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
  } else if (::inet_pton(AF_INET6, text, &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return s;
}

socklen_t lengthOf(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t portOf(const sockaddr_storage& s) {
  return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(s).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(s).sin_port);
}

// A listening socket on an address ("::" dual-stack), on a free port.
struct Listener {
  util::UniqueFd fd;
  sockaddr_storage bound{};
};

// Listens on `text`; false (with the reason in *why) where the machine lacks
// the address.
bool listenOn(const char* text, Listener* l, std::string* why) {
  sockaddr_storage a = parse(text, 0);
  l->fd.Reset(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l->fd.Valid()) return *why = std::string("socket: ") + std::strerror(errno), false;
  int zero = 0;
  if (a.ss_family == AF_INET6) ::setsockopt(l->fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(l->fd.Get(), reinterpret_cast<sockaddr*>(&a), lengthOf(a)) != 0 || ::listen(l->fd.Get(), 8) != 0) {
    return *why = std::string("bind ") + text + ": " + std::strerror(errno), false;
  }
  socklen_t len = sizeof l->bound;
  return ::getsockname(l->fd.Get(), reinterpret_cast<sockaddr*>(&l->bound), &len) == 0;
}

// One connection, seen as the server sees it.
struct Conn {
  util::UniqueFd client;    // The client's end (absent when another process holds it).
  util::UniqueFd accepted;  // The server's end.
  sockaddr_storage peer{};  // The client as accept reported it.
};

// Accepts one connection on `l` into *c.
void acceptOne(const Listener& l, Conn* c) {
  socklen_t len = sizeof c->peer;
  c->accepted.Reset(::accept4(l.fd.Get(), reinterpret_cast<sockaddr*>(&c->peer), &len, SOCK_CLOEXEC));
  ASSERT_TRUE(c->accepted.Valid()) << std::strerror(errno);
}

// Connects a new socket to `to` (port taken from the listener) and accepts it.
bool connectTo(const Listener& l, const char* to, Conn* c, std::string* why) {
  sockaddr_storage target = parse(to, portOf(l.bound));
  c->client.Reset(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(c->client.Get(), reinterpret_cast<sockaddr*>(&target), lengthOf(target)) != 0) {
    return *why = std::string("connect ") + to + ": " + std::strerror(errno), false;
  }
  acceptOne(l, c);
  return true;
}

// The server's own name of the connection.
sockaddr_storage serverSide(const Conn& c) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  EXPECT_EQ(0, ::getsockname(c.accepted.Get(), reinterpret_cast<sockaddr*>(&s), &len));
  return s;
}

// Every mix of families a local client can reach the service with.
TEST(PeerUidTest, FindsTheOwnerOfALiveConnection) {
  struct Case {
    const char* listen;
    const char* connect;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "::ffff:127.0.0.1"},  // an IPv6 client socket in the tcp6 table, an IPv4 server
      {"::1", "::1"},
      {"::", "127.0.0.1"},         // the server sees a mapped address
      {"::", "::ffff:127.0.0.1"},  // both ends IPv6 sockets with mapped addresses
      {"::", "::1"},
  };
  for (const Case& k : cases) {
    Listener l;
    Conn c;
    std::string why;
    if (!listenOn(k.listen, &l, &why) || !connectTo(l, k.connect, &c, &why)) {
      std::printf("skipped %s -> %s: %s\n", k.connect, k.listen, why.c_str());
      continue;
    }
    const sockaddr_storage server = serverSide(c);
    for (const Way& way : kWays) {
      uid_t uid = 12345;
      util::Error err = way.lookUp(c.peer, server, &uid);
      EXPECT_TRUE(err.IsOk()) << way.name << " " << k.connect << " -> " << k.listen << ": " << err.Message();
      EXPECT_EQ(::geteuid(), uid) << way.name << " " << k.connect << " -> " << k.listen;
    }
  }
}

// A client can send its request and close at once, before the server asks:
// the kernel keeps its end a while, owned by nobody (a time-wait remnant even
// reports uid 0, which must not pass for root).
TEST(PeerUidTest, AClosedClientEndNamesNobody) {
  Listener l;
  Conn c;
  std::string why;
  ASSERT_TRUE(listenOn("127.0.0.1", &l, &why)) << why;
  ASSERT_TRUE(connectTo(l, "127.0.0.1", &c, &why)) << why;
  ASSERT_EQ(4, ::write(c.client.Get(), "GET ", 4));
  c.client.Reset();
  const sockaddr_storage server = serverSide(c);
  for (const Way& way : kWays) {
    uid_t uid = 12345;
    EXPECT_EQ(kErrPeerClosed, way.lookUp(c.peer, server, &uid).Message()) << way.name;
    EXPECT_EQ(12345u, uid) << way.name;
  }
}

TEST(PeerUidTest, TheFourTupleOfAGoneConnectionIsNotFound) {
  Listener l;
  Conn c;
  std::string why;
  ASSERT_TRUE(listenOn("127.0.0.1", &l, &why)) << why;
  ASSERT_TRUE(connectTo(l, "127.0.0.1", &c, &why)) << why;
  // A reset removes the client's end at once (an orderly close would leave
  // it waiting, as above).
  linger reset{1, 0};
  ASSERT_EQ(0, ::setsockopt(c.client.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
  c.client.Reset();
  const sockaddr_storage server = serverSide(c);
  for (const Way& way : kWays) {
    uid_t uid = 12345;
    EXPECT_EQ(kErrPeerNotFound, way.lookUp(c.peer, server, &uid).Message()) << way.name;
  }
  // Nor is the listener, which shares the server's address and port.
  sockaddr_storage nowhere = parse("127.0.0.1", 1);
  for (const Way& way : kWays) {
    uid_t uid = 12345;
    EXPECT_EQ(kErrPeerNotFound, way.lookUp(server, nowhere, &uid).Message()) << way.name;
  }
}

// Lookups reuse their netlink sockets: each must still get its own answer,
// however many run at once and whatever the one before was told.
TEST(PeerUidTest, ConcurrentLookupsGetTheirOwnAnswers) {
  Listener l;
  Conn live, gone;
  std::string why;
  ASSERT_TRUE(listenOn("127.0.0.1", &l, &why)) << why;
  ASSERT_TRUE(connectTo(l, "127.0.0.1", &live, &why)) << why;
  ASSERT_TRUE(connectTo(l, "127.0.0.1", &gone, &why)) << why;
  linger reset{1, 0};
  ASSERT_EQ(0, ::setsockopt(gone.client.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
  gone.client.Reset();
  const sockaddr_storage liveServer = serverSide(live), goneServer = serverSide(gone);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        uid_t uid = 12345;
        if ((i + t) % 2 == 0) {
          if (!PeerUidBySockDiag(live.peer, liveServer, &uid).IsOk() || uid != ::geteuid()) ++wrong;
        } else if (!PeerUidBySockDiag(gone.peer, goneServer, &uid).Is(kErrPeerNotFound) || uid != 12345) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

// A client process of another account, connected to `l`; ends with the object.
class ForeignClient {
 public:
  explicit ForeignClient(const Listener& l) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls here: this child of a threaded process must not
      // touch locks another thread may have held at the fork.
      ::close(ready[0]);
      ::close(done[1]);  // else reading `done` never sees its end
      char ok = 'n';
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&l.bound), sizeof(sockaddr_in)) == 0) ok = 'y';
      }
      (void)!::write(ready[1], &ok, 1);
      char ignored;
      (void)!::read(done[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char ok = 'n';
    connected_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~ForeignClient() {
    if (done_ >= 0) ::close(done_);  // the child reads end of file and leaves
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool Connected() const { return connected_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool connected_ = false;
};

TEST(PeerUidTest, NamesTheAccountOfAnotherProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  Listener l;
  std::string why;
  ASSERT_TRUE(listenOn("127.0.0.1", &l, &why)) << why;
  ForeignClient client(l);
  ASSERT_TRUE(client.Connected());
  Conn c;
  acceptOne(l, &c);
  const sockaddr_storage server = serverSide(c);
  for (const Way& way : kWays) {
    uid_t uid = 12345;
    util::Error err = way.lookUp(c.peer, server, &uid);
    EXPECT_TRUE(err.IsOk()) << way.name << ": " << err.Message();
    EXPECT_EQ(65534u, uid) << way.name;
  }
}

// The lines the module loggers write during a test.
class CaptureLog : public logging::Writer {
 public:
  explicit CaptureLog(std::shared_ptr<std::string> text) : text_(std::move(text)) {}
  bool Write(std::string_view data) override {
    text_->append(data);
    return true;
  }

 private:
  std::shared_ptr<std::string> text_;
};

class AdmitPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::InstallForTesting(std::make_unique<CaptureLog>(log_), logging::Level::INFO);
    ForgetReportedRefusalsForTesting();
    std::string why;
    // As the service does once listening (on a listener of its own, whose
    // probe connection no test accepts): the accepting thread trusts the
    // kernel's "no such socket" only once a lookup has found a socket.
    Listener probe;
    ASSERT_TRUE(listenOn("127.0.0.1", &probe, &why)) << why;
    ASSERT_FALSE(CheckPeerLookup(probe.bound));
    ASSERT_TRUE(listenOn("127.0.0.1", &listener_, &why)) << why;
  }
  void TearDown() override { logging::InstallForTesting(std::make_unique<logging::FdWriter>(1), logging::Level::INFO); }

  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = log_->find(text); at != std::string::npos; at = log_->find(text, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
  Listener listener_;
};

TEST_F(AdmitPeerTest, OwnAccountPassesSilently) {
  Conn c;
  std::string why;
  ASSERT_TRUE(connectTo(listener_, "127.0.0.1", &c, &why)) << why;
  EXPECT_TRUE(AdmitPeer(c.accepted.Get(), c.peer, listener_.bound));
  EXPECT_EQ("", *log_);
}

TEST_F(AdmitPeerTest, AnotherAccountIsRefusedAndReportedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  for (int i = 0; i < 2; ++i) {
    ForeignClient client(listener_);
    ASSERT_TRUE(client.Connected());
    Conn c;
    acceptOne(listener_, &c);
    EXPECT_FALSE(AdmitPeer(c.accepted.Get(), c.peer, listener_.bound)) << i;
  }
  EXPECT_EQ(1u, count("| WARN "));
  EXPECT_EQ(1u, count("web \u25b6 connection from uid 65534 refused: the service serves only uid 0\n")) << *log_;
}

// A wildcard listener does not tell the server's end: the socket is asked.
TEST_F(AdmitPeerTest, WildcardListenersAskTheSocket) {
  for (const char* at : {"0.0.0.0", "::"}) {
    Listener l;
    Conn c;
    std::string why;
    if (!listenOn(at, &l, &why) || !connectTo(l, "127.0.0.1", &c, &why)) {
      std::printf("skipped %s: %s\n", at, why.c_str());
      continue;
    }
    EXPECT_TRUE(AdmitPeer(c.accepted.Get(), c.peer, l.bound)) << at;
    c.client.Reset();
    EXPECT_FALSE(AdmitPeer(c.accepted.Get(), c.peer, l.bound)) << at;
  }
}

// A client that sent its request and closed at once (or a port probe that
// has gone) is nobody: refused, without a warning.
TEST_F(AdmitPeerTest, AClosedClientEndIsRefusedSilently) {
  Conn c;
  std::string why;
  ASSERT_TRUE(connectTo(listener_, "127.0.0.1", &c, &why)) << why;
  c.client.Reset();
  EXPECT_FALSE(AdmitPeer(c.accepted.Get(), c.peer, listener_.bound));
  EXPECT_EQ(PeerVerdict::kRefuse, JudgePeerNow(c.accepted.Get(), c.peer, listener_.bound));
  EXPECT_EQ("", *log_);
}

TEST_F(AdmitPeerTest, UnknownOwnerIsRefusedWithTheReason) {
  Conn c;
  std::string why;
  ASSERT_TRUE(connectTo(listener_, "127.0.0.1", &c, &why)) << why;
  linger reset{1, 0};  // the client's end is gone at once
  ASSERT_EQ(0, ::setsockopt(c.client.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
  c.client.Reset();
  EXPECT_FALSE(AdmitPeer(c.accepted.Get(), c.peer, listener_.bound));
  EXPECT_FALSE(AdmitPeer(c.accepted.Get(), c.peer, listener_.bound));
  EXPECT_EQ(1u, count("refused: its account cannot be determined (" + std::string(kErrPeerNotFound) + ")\n"))
      << *log_;
}

// Only this machine reaches a loopback address: a connection there is
// checked whatever address it says it comes from.
TEST_F(AdmitPeerTest, OnALoopbackListenerEveryConnectionIsChecked) {
  Conn c;
  std::string why;
  ASSERT_TRUE(connectTo(listener_, "127.0.0.1", &c, &why)) << why;
  EXPECT_FALSE(AdmitPeer(c.accepted.Get(), parse("203.0.113.7", 40000), listener_.bound));
  EXPECT_EQ(PeerVerdict::kRefuse, JudgePeerNow(c.accepted.Get(), parse("203.0.113.7", 40000), listener_.bound));
}

// The first non-loopback address of family `family` an interface of this
// machine has, or "".
std::string ownAddress(int family) {
  std::string own;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return own;
  for (ifaddrs* i = list; i != nullptr && own.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
    char text[INET6_ADDRSTRLEN];
    if (family == AF_INET) {
      const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
      if ((ntohl(a.s_addr) >> 24) != 127) own = ::inet_ntop(AF_INET, &a, text, sizeof text);
    } else {
      const in6_addr a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_LINKLOCAL(&a)) own = ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  ::freeifaddrs(list);
  return own;
}

// A client on another machine has no local account to ask about; -host
// exposing the service is the owner's choice. The kernel has no socket with
// its addresses, and its address is not the machine's.
TEST_F(AdmitPeerTest, OtherMachinesAreNotChecked) {
  struct Case {
    const char* listen;
    const char* connect;
    const char* remote;
  };
  const Case cases[] = {{"0.0.0.0", "127.0.0.1", "203.0.113.7"}, {"::", "::1", "2001:db8::7"}};
  for (const Case& k : cases) {
    Listener l;
    Conn c;
    std::string why;
    if (!listenOn(k.listen, &l, &why) || !connectTo(l, k.connect, &c, &why)) {
      std::printf("skipped %s: %s\n", k.listen, why.c_str());
      continue;
    }
    const sockaddr_storage remote = parse(k.remote, 40000);
    // Telling takes the machine's addresses: not on the accepting thread.
    EXPECT_EQ(PeerVerdict::kPending, JudgePeerNow(c.accepted.Get(), remote, l.bound)) << k.remote;
    EXPECT_TRUE(AdmitPeer(c.accepted.Get(), remote, l.bound)) << k.remote;
  }
  EXPECT_EQ("", *log_);
}

// A source address of this machine is this machine, wherever the client
// says it connects from: without a socket to name its account, refused.
TEST_F(AdmitPeerTest, TheMachinesAddressesAreCheckedOnEveryListener) {
  for (int family : {AF_INET, AF_INET6}) {
    const std::string own = ownAddress(family);
    Listener l;
    Conn c;
    std::string why;
    if (own.empty() || !listenOn("::", &l, &why) || !connectTo(l, family == AF_INET ? "127.0.0.1" : "::1", &c, &why)) {
      std::printf("skipped family %d: %s\n", family, own.empty() ? "no such address" : why.c_str());
      continue;
    }
    sockaddr_storage remote = parse(own.c_str(), 40000);
    if (family == AF_INET) remote = parse(("::ffff:" + own).c_str(), 40000);  // as a dual-stack socket shows it
    EXPECT_FALSE(AdmitPeer(c.accepted.Get(), remote, l.bound)) << own;
  }
}

TEST(IsMachineAddressTest, KnowsLoopbackAndTheInterfaces) {
  EXPECT_TRUE(IsMachineAddress(parse("127.0.0.1", 1)));
  EXPECT_TRUE(IsMachineAddress(parse("127.3.4.5", 1)));
  EXPECT_TRUE(IsMachineAddress(parse("::1", 1)));
  EXPECT_TRUE(IsMachineAddress(parse("::ffff:127.0.0.1", 1)));
  EXPECT_FALSE(IsMachineAddress(parse("203.0.113.7", 1)));
  EXPECT_FALSE(IsMachineAddress(parse("::ffff:203.0.113.7", 1)));
  EXPECT_FALSE(IsMachineAddress(parse("2001:db8::7", 1)));
  if (std::string own = ownAddress(AF_INET); !own.empty()) {
    EXPECT_TRUE(IsMachineAddress(parse(own.c_str(), 1))) << own;
    EXPECT_TRUE(IsMachineAddress(parse(("::ffff:" + own).c_str(), 1))) << own;
  }
  if (std::string own = ownAddress(AF_INET6); !own.empty()) {
    EXPECT_TRUE(IsMachineAddress(parse(own.c_str(), 1))) << own;
  }
}

// The accepting thread's verdict: the kernel's answer, taken without waiting.
TEST_F(AdmitPeerTest, TheOwnersConnectionIsJudgedAtOnce) {
  Conn c;
  std::string why;
  ASSERT_TRUE(connectTo(listener_, "127.0.0.1", &c, &why)) << why;
  EXPECT_EQ(PeerVerdict::kAdmit, JudgePeerNow(c.accepted.Get(), c.peer, listener_.bound));
  EXPECT_EQ("", *log_);
}

// With -host naming one of the machine's own addresses, a local client
// comes from that address, not from loopback: it is still checked.
TEST_F(AdmitPeerTest, TheMachinesOwnAddressIsChecked) {
  std::string own;
  ifaddrs* list = nullptr;
  ASSERT_EQ(0, ::getifaddrs(&list));
  for (ifaddrs* i = list; i != nullptr && own.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    own = ::inet_ntop(AF_INET, &a, text, sizeof text);
  }
  ::freeifaddrs(list);
  if (own.empty()) GTEST_SKIP() << "no IPv4 address but loopback";
  Listener l;
  Conn c;
  std::string why;
  ASSERT_TRUE(listenOn(own.c_str(), &l, &why)) << why;
  ASSERT_TRUE(connectTo(l, own.c_str(), &c, &why)) << why;
  EXPECT_TRUE(AdmitPeer(c.accepted.Get(), c.peer, l.bound)) << own;
  c.client.Reset();  // now a lookup refuses: one must be made
  EXPECT_FALSE(AdmitPeer(c.accepted.Get(), c.peer, l.bound)) << own;
}

TEST(CheckPeerLookupTest, WorksOnEveryKindOfListener) {
  for (const char* at : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
    Listener l;
    std::string why;
    if (!listenOn(at, &l, &why)) {
      std::printf("skipped %s: %s\n", at, why.c_str());
      continue;
    }
    util::Error err = CheckPeerLookup(l.bound);
    EXPECT_TRUE(err.IsOk()) << at << ": " << err.Message();
  }
}

TEST(CheckPeerLookupTest, NothingListeningIsAFailure) {
  Listener l;
  std::string why;
  ASSERT_TRUE(listenOn("127.0.0.1", &l, &why)) << why;
  const sockaddr_storage gone = l.bound;
  l.fd.Reset();
  util::Error err = CheckPeerLookup(gone);
  EXPECT_EQ(0u, err.Message().find(std::string(kErrPeerLookup) + ": connect to itself: ")) << err.Message();
}

}  // namespace
}  // namespace http
