// What the listener and all sessions of one HTTP server share: the router, the
// limits, and the bookkeeping that lets the server stop without losing a reply
// in flight. Internal to the transport (listener and session).
//
// Threads: the fields are set before serving and then only read, apart from
// the atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "http/listener.h"
#include "http/router.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vesk::http {

struct SharedState {
  std::shared_ptr<const Router> router;

  // The largest request head (request line and fields) accepted; larger heads
  // are answered 431, and so are heads of more than limits.max_header_fields
  // fields.
  uint32_t header_limit = 1 << 20;
  Limits limits;
  Screen screen;
  RefusalObserver refused;

  // Requests handed to the router whose reply has not reached its connection
  // yet, except replies that may be long in coming (ReplyLater). Stop waits
  // for it to reach zero, so that short replies still go out; the others are
  // dropped once the loops are shut down.
  std::atomic<int64_t> in_flight{0};
  // Set by Stop: sessions hand no further request to the router.
  std::atomic<bool> stopping{false};
  // Open connections, when the server's owner asked for the count (else null).
  std::shared_ptr<std::atomic<int64_t>> connections;

  // Streamed replies post work to their connection's loop from any thread;
  // Stop sets loops_gone (under loops_mu) before the loops go, and nothing is
  // posted after that.
  std::mutex loops_mu;
  bool loops_gone = false;  // guarded by loops_mu

  // The TLS context (certificate and key) new connections start with; null
  // when the server speaks plain HTTP. Replaced as a whole when the files are
  // read again; connections keep the one they started with.
  std::shared_ptr<boost::asio::ssl::context> TlsContext() {
    std::lock_guard lock(tls_mu);
    return tls;
  }
  void SetTlsContext(std::shared_ptr<boost::asio::ssl::context> context) {
    std::lock_guard lock(tls_mu);
    tls = std::move(context);
  }
  std::mutex tls_mu;  // guards tls
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"),
// formatted at most once a second per thread.
std::string_view HttpDate();

}  // namespace vesk::http
