// The HTTP/1.1 server: listens on one address and hands every request to a
// router. I/O threads (by default one per hardware thread) each run an event
// loop of their own;
// the listener deals accepted connections out to them in turn. Connections
// stay open between requests (keep-alive, pipelining) within the limits and
// time-outs of ListenOptions; TCP keep-alive probes clear away peers that
// vanished. Request heads may be up to 1 MiB. With a certificate and key the
// server speaks HTTPS instead, with the same behaviour.
//
// Threads: Listen, Serve, Start and Stop are called from one controlling
// thread. The router is called on the I/O threads; its handlers may reply from
// any thread, and the reply is carried back to the connection's I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/router.h"

namespace vesk::http {

// What one client may send and how long it may take. A connection is timed
// out only while the server waits for the client's bytes: never while a
// handler has not answered yet, nor while a reply is being written.
struct Limits {
  // Fields in one request head; more are answered 431.
  uint32_t max_header_fields = 100;
  // The largest body accepted for a request whose head has arrived; 0 means
  // no limit. A declared length above it is answered 413 before any of the
  // body is read; a chunked body is cut at the limit, with the same reply.
  // Null means no limit.
  std::function<uint64_t(const Request&)> body_limit;
  // From the first byte of a request until the end of its head: beyond it the
  // connection gets 408 and closes.
  std::chrono::milliseconds head_timeout{30000};
  // How long a body may make no progress before the connection is dropped.
  std::chrono::milliseconds body_timeout{60000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{300000};
  // A time-out of zero (or less) never expires.
};

// Looks at a request whose head has arrived, before its body is read: a
// response refuses the request (it is sent and the connection closes), none
// lets it through to the router. Called on the I/O threads.
using Screen = std::function<std::optional<Response>(const Request&)>;

// Told the status of each request that the transport or the screen answered
// itself, without the router (400, 408, 413, 431, 501, 503 and the screen's
// refusals). Called on the I/O threads; must be cheap and thread-safe.
using RefusalObserver = std::function<void(int status)>;

struct ListenOptions {
  int threads = 0;  // I/O threads; 0 means one per hardware thread
  Limits limits;
  Screen screen;            // null lets every request through
  RefusalObserver refused;  // null: nobody is told
  // PEM files of the certificate chain and its private key: when set, every
  // connection speaks TLS (HTTPS) on the address; TLS 1.2 and later.
  std::string tls_cert, tls_key;
  // When set, SIGHUP is caught while serving: the server reads its
  // certificate and key again (logging the outcome; connections already open
  // keep theirs), then calls on_hangup on an I/O thread.
  std::function<void()> on_hangup;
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

  // Reads the certificate and key again for the connections made from now
  // on; on failure ("tls: ...") those in use stay. Ok without TLS.
  Status ReloadTls();

  // Stops accepting, waits for replies still in flight (streamed bodies are
  // cut off: their writers fail from then on), then ends the I/O
  // threads and closes every connection. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::http
