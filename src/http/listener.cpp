// Each I/O thread runs an event loop of its own, so a connection's reads,
// writes and replies all run on one thread and need no locking; the acceptor
// lives on the first loop and deals connections out in turn.
#include "http/listener.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "http/session.h"
#include "http/shared_state.h"

namespace vesk::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// How often a probe checks a silent connection, as a standard server does:
// a peer that vanished is noticed within a few minutes.
constexpr int kKeepAliveSeconds = 15;

// System messages start with a capital; ours are lower-case.
std::string Lower(std::string message) { return text::LowerFirst(std::move(message)); }

void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void TuneSocket(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = kKeepAliveSeconds;
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Splits "host:port" (host may be empty or a bracketed IPv6 address).
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs brackets
  }
  return true;
}

// An event loop that can be shut down before it is destroyed: its pending
// operations and the sessions only they hold go at once, while sessions held
// elsewhere (a reply callback on another thread) keep it, shut down, until
// they go too.
// A server context with the certificate chain and key of the PEM files.
Result<std::shared_ptr<asio::ssl::context>> LoadTls(const std::string& cert,
                                                    const std::string& key) {
  namespace ssl = asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use,
                   ec);
  if (ctx->use_certificate_chain_file(cert, ec))
    return Errorf("tls: certificate {}: {}", cert, Lower(ec.message()));
  if (ctx->use_private_key_file(key, ssl::context::pem, ec))
    return Errorf("tls: key {}: {}", key, Lower(ec.message()));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return Errorf("tls: key {} does not belong to certificate {}", key, cert);
  return ctx;
}

class Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}
  void Shutdown() { shutdown(); }
};

}  // namespace

struct HttpServer::Impl {
  std::string addr;
  std::vector<std::shared_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> retry;
  std::chrono::milliseconds backoff{0};
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  std::vector<std::thread> threads;
  size_t next_loop = 0;
  bool stopped = false;
  std::promise<void> done;  // set by Stop; Serve waits for it
  std::string tls_cert, tls_key;
  std::function<void()> on_hangup;
  std::unique_ptr<asio::signal_set> hangup;

  void WaitForHangup();

  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
};

void HttpServer::Impl::Accept() {
  asio::io_context& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(
      loop, [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::OnAccept(error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or memory, most likely: wait a little (longer each
    // time, up to a second) and accept again, as the condition passes.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    // Any client can bring this about (by holding many connections): bounded.
    static log::LineLimiter limiter(5, std::chrono::seconds(10));
    if (uint64_t left_out = 0; limiter.Allow(left_out)) {
      log::Errorf("accept failed: {}; retrying in {}ms{}", Lower(ec.message()), backoff.count(),
                  log::LineLimiter::Suffix(left_out));
    }
    retry->expires_after(backoff);
    retry->async_wait([this](error_code wait_ec) {
      if (!wait_ec) Accept();
    });
    return;
  }
  backoff = std::chrono::milliseconds(0);
  TuneSocket(socket);
  std::shared_ptr<Loop> owner;
  for (const std::shared_ptr<Loop>& loop : loops) {
    if (&socket.get_executor().context() == static_cast<asio::execution_context*>(loop.get())) {
      owner = loop;
    }
  }
  StartSession(std::move(socket), state, std::move(owner));
  Accept();
}

void HttpServer::Impl::WaitForHangup() {
  hangup->async_wait([this](error_code ec, int) {
    if (ec) return;
    if (!tls_cert.empty()) {
      Result<std::shared_ptr<asio::ssl::context>> ctx = LoadTls(tls_cert, tls_key);
      if (ctx) {
        state->SetTlsContext(*ctx);
        log::Infof("certificate {} read again", tls_cert);
      } else {
        log::Errorf("{}; the certificate in use stays", ctx.error().message());
      }
    }
    on_hangup();
    WaitForHangup();
  });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view addr,
                                                       std::shared_ptr<const Router> router,
                                                       ListenOptions options) {
  RaiseOpenFilesLimit();
  auto impl = std::make_unique<Impl>();
  impl->addr = std::string(addr);
  impl->state->router = std::move(router);
  impl->state->limits = std::move(options.limits);
  impl->state->screen = std::move(options.screen);
  impl->state->refused = std::move(options.refused);
  impl->state->connections = std::move(options.connections);
  impl->tls_cert = std::move(options.tls_cert);
  impl->tls_key = std::move(options.tls_key);
  impl->on_hangup = std::move(options.on_hangup);
  if (!impl->tls_cert.empty() || !impl->tls_key.empty()) {
    if (impl->tls_cert.empty() || impl->tls_key.empty())
      return Error("tls: both server.tls-cert and server.tls-key are needed");
    Result<std::shared_ptr<asio::ssl::context>> ctx = LoadTls(impl->tls_cert, impl->tls_key);
    if (!ctx) return ctx.error();
    impl->state->SetTlsContext(*ctx);
  }
  int threads =
      options.threads > 0 ? options.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 0) threads = 1;
  for (int i = 0; i < threads; ++i) {
    impl->loops.push_back(std::make_shared<Loop>());
    impl->work.push_back(asio::make_work_guard(*impl->loops.back()));
  }
  auto fail = [&](std::string_view what) { return Errorf("listen tcp {}: {}", addr, what); };

  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return fail("missing port in address");
  // The resolver would take a number past 65535 modulo 2^16 and listen on
  // another port than the one asked for.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535))
    return fail(fmt::format("address {}: invalid port", port));
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  tcp::resolver resolver(*impl->loops[0]);
  if (host.empty()) {
    // Every interface: IPv6 and IPv4 in one socket where the host has IPv6.
    auto found = resolver.resolve(tcp::v6(), "", port, tcp::resolver::passive, ec);
    if (!ec) endpoints.emplace_back(tcp::v6(), found.begin()->endpoint().port());
    if (!ec) endpoints.emplace_back(tcp::v4(), found.begin()->endpoint().port());
  } else {
    auto found = resolver.resolve(host, port, tcp::resolver::passive, ec);
    // IPv4 first, as most clients of "localhost" try it first.
    for (const auto& e : found)
      if (e.endpoint().address().is_v4()) endpoints.push_back(e.endpoint());
    for (const auto& e : found)
      if (!e.endpoint().address().is_v4()) endpoints.push_back(e.endpoint());
  }
  if (ec || endpoints.empty()) {
    return fail(fmt::format("lookup {}: {}", host.empty() ? port : host,
                            Lower(ec ? ec.message() : "no address found")));
  }

  std::string error;
  for (const tcp::endpoint& endpoint : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(*impl->loops[0]);
    if (acceptor->open(endpoint.protocol(), ec)) {
      error = "socket: " + Lower(ec.message());
      continue;
    }
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
      acceptor->set_option(asio::ip::v6_only(false), ec);
    }
    if (acceptor->bind(endpoint, ec)) {
      error = "bind: " + Lower(ec.message());
      if (host.empty() && endpoint.protocol() == tcp::v6() && ec != asio::error::address_in_use) {
        continue;  // no IPv6 here: all IPv4 interfaces instead
      }
      if (!host.empty()) continue;
      break;
    }
    if (acceptor->listen(asio::socket_base::max_listen_connections, ec)) {
      error = "listen: " + Lower(ec.message());
      continue;
    }
    impl->acceptor = std::move(acceptor);
    break;
  }
  if (!impl->acceptor) return fail(error);
  impl->retry = std::make_unique<asio::steady_timer>(*impl->loops[0]);
  if (impl->on_hangup) {
    impl->hangup = std::make_unique<asio::signal_set>(*impl->loops[0], SIGHUP);
    impl->WaitForHangup();
  }
  impl->Accept();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Status HttpServer::ReloadTls() {
  if (impl_->tls_cert.empty()) return Ok();
  Result<std::shared_ptr<asio::ssl::context>> ctx = LoadTls(impl_->tls_cert, impl_->tls_key);
  if (!ctx) return ctx.error();
  impl_->state->SetTlsContext(*ctx);
  return Ok();
}

uint16_t HttpServer::Port() const {
  error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

void HttpServer::Start() {
  for (auto& loop : impl_->loops) {
    impl_->threads.emplace_back([l = loop.get()] { RunLoop(*l); });
  }
}

Status HttpServer::Serve() {
  std::future<void> stopped = impl_->done.get_future();
  Start();
  stopped.wait();
  return Ok();
}

void HttpServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::post(*impl_->loops[0], [impl = impl_.get()] {
    error_code ec;
    impl->acceptor->close(ec);
    impl->retry->cancel();
    if (impl->hangup) impl->hangup->cancel(ec);
  });
  // No new request reaches the router from now on; replies already promised
  // are delivered while the loops still run.
  impl_->state->stopping.store(true);
  while (!impl_->threads.empty() && impl_->state->in_flight.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(impl_->state->loops_mu);
    impl_->state->loops_gone = true;
  }
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->work.clear();
  // Shutting the loops down closes every connection that only they hold;
  // connections whose reply another thread still holds close when it goes.
  impl_->acceptor.reset();
  impl_->retry.reset();
  impl_->hangup.reset();
  for (auto& loop : impl_->loops) loop->Shutdown();
  impl_->loops.clear();
  impl_->done.set_value();
}

}  // namespace vesk::http
