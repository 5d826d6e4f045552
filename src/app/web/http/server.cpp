#include "app/web/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace http {
namespace {
std::atomic<Mode> gMode{Mode::kDebug};
}

void Init() { gMode = Mode::kDebug; }
void SetMode(Mode mode) { gMode = mode; }
Mode GetMode() { return gMode; }

util::Error Server::ListenAndServe(const std::string& host, int64_t port) {
  if (port < 0 || port > 65535) return util::Error(fmt::format("listen tcp: address {}: invalid port", port));
  std::vector<std::string> hosts;
  if (host == "localhost") {
    hosts = {"127.0.0.1", "::1"};
  } else {
    hosts = {host};
  }
  std::vector<int> fds;
  for (const std::string& h : hosts) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
      if (h == "::1") continue;  // a machine without IPv6 listens on 127.0.0.1 alone
      return util::Error(fmt::format("listen tcp {}:{}: no such host", h, port));
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 128) != 0) {
      int err = errno;
      freeaddrinfo(res);
      ::close(fd);
      if (h == "::1" && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) continue;
      return util::Error(fmt::format("listen tcp {}:{}: bind: {}", h, port, std::strerror(err)));
    }
    freeaddrinfo(res);
    fds.push_back(fd);
  }
  std::vector<std::thread> loops;
  for (int fd : fds) {
    loops.emplace_back([fd] {
      for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        (void)read(c, buf, sizeof buf);
        const char reply[] =
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
            "404 page not found";
        (void)write(c, reply, sizeof reply - 1);
        ::close(c);
      }
    });
  }
  for (auto& t : loops) t.join();
  return util::Error("server stopped");
}

}  // namespace http
