// Loopback ports for tests: a free port, a listening socket, a check that
// nothing listens on a port, and a relay that can cut its connections.
#pragma once

#include <atomic>
#include <cstdint>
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

// Forwards every TCP connection accepted on its own port to 127.0.0.1:target.
// SwitchTo changes the target and cuts every forwarded connection, as a server
// restart would, while the relay's own port stays open.
class Relay {
 public:
  explicit Relay(uint16_t target);
  ~Relay();
  uint16_t port() const { return port_; }
  void SwitchTo(uint16_t target);

 private:
  void AcceptLoop();
  void Pump(int from, int to);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint16_t> target_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> open_;             // forwarded sockets; guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace vesk::testing
