// Feeds raw request bytes to one connection of the blackboard server: the
// real session, parser, limits, screen, router and routes, over a socket pair,
// as a client would send them (then it closes its sending side). The server
// must answer with well-formed replies and end the connection, never crash,
// hang or leak (AddressSanitizer watches memory).
// Input: the bytes the client sends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/session.h"
#include "http/shared_state.h"
#include "server/guard.h"
#include "server/http_api.h"
#include "server/terminal.h"

namespace {

namespace asio = boost::asio;
using namespace vesk;

void Check(bool ok) {
  if (!ok) std::abort();
}

// One server for the whole run: its state, and an event loop on a thread.
struct Server {
  asio::io_context loop{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(loop);
  std::shared_ptr<http::SharedState> state = std::make_shared<http::SharedState>();
  std::shared_ptr<server::HttpAPI> api;
  std::thread thread;

  Server() {
    auto settings = config::DefaultConfig();
    settings->ServerMaxPostBytes = 1 << 20;
    settings->ServerMaxObjectBytes = 1 << 20;
    settings->ServerHeadTimeout = 1;
    settings->ServerBodyTimeout = 1;
    settings->ServerIdleTimeout = 1;
    server::BlackboardOptions options;
    options.ring_size = 64;
    options.settings = config::FixedConfig(settings);
    options.console = std::make_shared<server::ConsoleTable>(::open("/dev/null", O_WRONLY));
    api = *server::NewHTTPBlackboard("127.0.0.1:0", options);
    http::ListenOptions guarded = server::GuardedOptions("127.0.0.1:0", *settings);
    state->router = api->router;
    state->limits = guarded.limits;
    state->screen = guarded.screen;
    thread = std::thread([this] { http::RunLoop(loop); });
  }
};

Server& TheServer() {
  static Server* server = new Server();  // lives as long as the process
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& server = TheServer();
  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  asio::post(server.loop, [&server, fd = fds[1]] {
    asio::ip::tcp::socket socket(server.loop);
    socket.assign(asio::ip::tcp::v4(), fd);
    http::StartSession(std::move(socket), server.state);
  });
  // The client writes from a thread of its own, so that replies that fill
  // the socket cannot stall it, and reads until the server closes.
  std::thread writer([fd = fds[0], data, size] {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string replies;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    replies.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  // Whatever came back is a sequence of HTTP/1.1 replies.
  Check(replies.empty() || replies.rfind("HTTP/1.1 ", 0) == 0);
  return 0;
}
