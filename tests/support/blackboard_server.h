// The blackboard server in the test's own process: the assembly of
// NewHTTPBlackboard with its console on a captured descriptor, serving on
// 127.0.0.1 on a free port until the object goes, with fixed settings (the
// defaults unless given).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "server/http_api.h"
#include "support/captured_fd.h"

namespace vesk::testing {

class InProcessBlackboard {
 public:
  // A ring of `ring_size` slots and `settings` (null: the defaults); throws
  // when the server cannot start.
  explicit InProcessBlackboard(int64_t ring_size = 8192,
                               std::shared_ptr<const config::Config> settings = nullptr);
  ~InProcessBlackboard();
  InProcessBlackboard(const InProcessBlackboard&) = delete;
  InProcessBlackboard& operator=(const InProcessBlackboard&) = delete;

  uint16_t port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  server::HttpAPI& api() { return *api_; }
  http::HttpServer& http_server() { return *server_; }
  // What the console table printed so far.
  std::string Console() const { return console_.Text(); }

 private:
  CapturedFd console_;
  std::shared_ptr<server::HttpAPI> api_;
  std::unique_ptr<http::HttpServer> server_;
  uint16_t port_ = 0;
};

}  // namespace vesk::testing
