// Loopback ports for tests: a free port, a listening socket, a check that
// nothing listens on a port, the accepting side of a fake server, and a relay
// that can cut its connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::testing {

// A port on 127.0.0.1 that nothing listens on: bound once, then released.
uint16_t FreePort();

// A socket listening on 127.0.0.1 on a free port (stored in *port); throws
// when it cannot listen.
int ListenLoopback(uint16_t* port);

// Whether nothing listens on `port` of any local address: binding it on the
// IPv4 and IPv6 wildcard addresses succeeds.
bool PortFree(int port);

// The accepting side of a fake server on 127.0.0.1: a socket on a free port,
// a thread that hands every accepted connection to `accepted` (called on that
// thread, which owns the descriptor from then on), and the threads started
// with Spawn. Stop, which the destructor also runs, stops accepting, then
// calls `cut` (which should shut down the connections that threads may be
// blocked on) and joins every thread. An owner whose threads use its members
// calls Stop in its own destructor and declares the acceptor after those
// members, since accepting starts in the constructor.
class LoopbackAcceptor {
 public:
  explicit LoopbackAcceptor(std::function<void(int fd)> accepted);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  uint16_t port() const { return port_; }
  // Runs `work` on a thread of its own, joined by Stop. Thread-safe.
  void Spawn(std::function<void()> work);
  // Does nothing once stopped.
  void Stop(const std::function<void()>& cut = {});

 private:
  void AcceptLoop();

  std::function<void(int)> accepted_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

// Forwards every TCP connection accepted on its own port to 127.0.0.1:target.
// SwitchTo changes the target and cuts every forwarded connection, as a server
// restart would, while the relay's own port stays open.
class Relay {
 public:
  explicit Relay(uint16_t target);
  ~Relay();
  uint16_t port() const { return acceptor_.port(); }
  void SwitchTo(uint16_t target);

 private:
  void Accepted(int client);
  void Pump(int from, int to);

  std::atomic<uint16_t> target_;
  std::mutex mu_;
  std::vector<int> open_;  // forwarded sockets; guarded by mu_
  LoopbackAcceptor acceptor_;
};

}  // namespace vesk::testing
