// The HTTP/1.1 server: listens on one address and hands every request to a
// router. I/O threads (by default one per hardware thread) each run an event
// loop of their own;
// the listener deals accepted connections out to them in turn. Connections
// stay open between requests (keep-alive, pipelining) with no idle time-out:
// TCP keep-alive probes clear away peers that vanished. Request heads may be up
// to 1 MiB; bodies have no limit of their own.
//
// Threads: Listen, Serve, Start and Stop are called from one controlling
// thread. The router is called on the I/O threads; its handlers may reply from
// any thread, and the reply is carried back to the connection's I/O thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/router.h"

namespace vesk::http {

struct ListenOptions {
  int threads = 0;  // I/O threads; 0 means one per hardware thread
  // When set, kept equal to the number of open connections (accepted and not
  // yet closed), for whoever reports on the server.
  std::shared_ptr<std::atomic<int64_t>> connections;
};

class HttpServer {
 public:
  // Resolves `addr` ("host:port", "[v6]:port", or ":port" for every
  // interface), binds it and listens, after raising the open-files soft limit
  // to the hard limit. Fails with "listen tcp <addr>: ..." when the address
  // has no port, cannot be resolved or cannot be bound.
  static Result<std::unique_ptr<HttpServer>> Listen(std::string_view addr,
                                                    std::shared_ptr<const Router> router,
                                                    ListenOptions options = {});
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port (useful after listening on port 0).
  uint16_t Port() const;

  // Serves on the I/O threads and blocks the calling thread. Returns only
  // after Stop (from another thread); transient accept failures such as
  // running out of descriptors are logged and retried.
  Status Serve();

  // Serves on background threads and returns at once.
  void Start();

  // Stops accepting, waits for replies still in flight, then ends the I/O
  // threads and closes every connection. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::http
