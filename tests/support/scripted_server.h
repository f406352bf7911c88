// A scripted fake HTTP/1.1 server on 127.0.0.1 for client tests: one thread
// accepts on a free port, one thread per connection reads requests
// (Content-Length bodies only) and writes whatever bytes the script gives back,
// so tests can send chunked, broken or closing replies. The destructor stops
// every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "support/net.h"

namespace vesk::testing {

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on
};

struct ScriptedReply {
  std::string bytes;   // written as they are; empty writes nothing
  bool close = false;  // close the connection after writing
};

// A complete reply with a Content-Length, e.g. Reply(404, "").
ScriptedReply Reply(int status, std::string_view body, std::string_view extra_headers = "");

class ScriptedServer {
 public:
  using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;

  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return acceptor_.port(); }
  std::string Addr() const;                      // "127.0.0.1:<port>"
  std::string Url(std::string_view path) const;  // "http://127.0.0.1:<port>" + path

  int connections() const { return connections_; }
  int requests() const { return requests_; }

  // Closes every connection that is waiting for its next request.
  void CloseIdle();

 private:
  void Accepted(int fd);
  void Serve(int fd, int number);

  Handler handler_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<int, bool> open_;  // fd -> idle (waiting for a request); guarded by mu_
  LoopbackAcceptor acceptor_;
};

}  // namespace vesk::testing
