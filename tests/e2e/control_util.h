// Helpers for the control command tests: the real server as a child process,
// a vesk child whose output is read while it runs, a switchable TCP relay that
// lets a client meet a restarted server without ever finding the port closed,
// and a reader of the text-format log lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::testing {

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
uint16_t FreePort();

// `vesk start server --addr 127.0.0.1:<port>` in `dir`, its standard output
// and error going to files there. Ready once GET /len answers. Killed by the
// destructor. With `project_env`, `dir` is to be a project: the server runs
// without --addr, with these variables and BLACKBOARD.ADDR set.
class ServerChild {
 public:
  explicit ServerChild(const std::string& dir, uint16_t port = 0,
                       std::vector<std::pair<std::string, std::string>> project_env = {});
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the server printed on standard output so far (its console table).
  std::string Stdout() const;
  void Kill();

 private:
  std::string out_path_;
  uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A vesk command running in the background; standard input /dev/null,
// standard output a pipe read on demand, standard error a file.
class VeskChild {
 public:
  VeskChild(const std::vector<std::string>& args, const std::string& dir);
  ~VeskChild();  // kills the child if it still runs
  VeskChild(const VeskChild&) = delete;
  VeskChild& operator=(const VeskChild&) = delete;

  // Reads standard output until `done(all output so far)` holds, the output
  // ends, or `limit` passes (a guard against a hung test, not a timing check).
  // Gives everything read so far.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the child to end and gives its exit status (128 + signal).
  int Wait();
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  std::string err_path_;
  int status_ = -1;
};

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

struct LogLine {
  std::string level;
  std::string msg;
};

// The level and the unquoted message of each text-format log line.
std::vector<LogLine> LogLines(const std::string& err);

}  // namespace vesk::testing
