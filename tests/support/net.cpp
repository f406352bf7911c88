/*
 * Loopback sockets for tests. There are listeners on kernel-chosen ports and checks that a port is
 * free on both address families. LoopbackAcceptor hands each connection to a callback on its
 * accept thread and joins the worker threads on Stop. Relay forwards each connection to a target
 * port through two Pump threads and can cut every connection to switch targets.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vesk::testing {

int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel choose the port, which getsockname then reads back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

uint16_t FreePort() {
  uint16_t port = 0;
  ::close(ListenLoopback(&port));
  return port;
}

namespace {

// Binds the wildcard address of `family` on `port`; false only when the port
// is in use (a family the machine lacks counts as free).
bool BindsWildcard(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only EAFNOSUPPORT counts as free; any other socket failure counts as busy.
  if (fd < 0) return errno == EAFNOSUPPORT;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Bind errors other than EADDRINUSE still count as free.
  bool free = rc == 0 || errno != EADDRINUSE;
  ::close(fd);
  return free;
}

}  // namespace

bool PortFree(int port) { return BindsWildcard(AF_INET, port) && BindsWildcard(AF_INET6, port); }

LoopbackAcceptor::LoopbackAcceptor(std::function<void(int fd)> accepted)
    : accepted_(std::move(accepted)) {
  listen_fd_ = ListenLoopback(&port_);
  // The thread starts only after listen_fd_ and port_ are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackAcceptor::~LoopbackAcceptor() { Stop(); }

void LoopbackAcceptor::Spawn(std::function<void()> work) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(work));
}

void LoopbackAcceptor::Stop(const std::function<void()>& cut) {
  // exchange makes Stop run once; later calls return at once.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // cut runs after the accept thread has ended, so no new workers can be added. It runs before the
  // workers are joined, so it can unblock them.
  if (cut) cut();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void LoopbackAcceptor::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // accepted_ runs on the accept thread, so a slow callback holds up later accepts. An accept
    // failure before Stop is retried.
    if (fd >= 0)
      accepted_(fd);
    else if (stopping_)
      return;
  }
}

Relay::Relay(uint16_t target)
    : target_(target), acceptor_([this](int client) { Accepted(client); }) {}

Relay::~Relay() {
  // Shutting down every relayed socket makes the Pump reads return, so Stop can join the workers.
  // The descriptors are closed only after that.
  acceptor_.Stop([this] {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  });
  for (int fd : open_) ::close(fd);
}

void Relay::SwitchTo(uint16_t target) {
  std::lock_guard lock(mu_);
  target_ = target;
  // Existing connections are cut, so clients see them close. Only new connections use the new
  // target.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void Relay::Accepted(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(target_);
  if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  std::lock_guard lock(mu_);
  open_.push_back(client);
  open_.push_back(server);
  // There is one pump per direction, each joined by the acceptor's Stop.
  acceptor_.Spawn([this, client, server] { Pump(client, server); });
  acceptor_.Spawn([this, client, server] { Pump(server, client); });
}

void Relay::Pump(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) {
        // A failed send sets n to -1 so that the outer loop ends too.
        n = -1;
        break;
      }
      done += w;
    }
    if (n < 0) break;
  }
  // One side ended: end both, so the client sees the connection close.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace vesk::testing
