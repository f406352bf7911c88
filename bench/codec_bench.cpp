// Figures for the post's JSON forms and the HTTP client: compact write and
// read of a hello post and of a typical post (two locators, five tags), and
// sequential GETs over one kept-alive loopback connection. Allocations per
// operation are counted through the global operator new.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "vornax/codec.h"
#include "vornax/http_client.h"

// GCC pairs the replaced operator new below with the free() inside operator
// delete and warns of a mismatch; both sides are ours and do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Calls to the replaced operator new below, from any thread; each benchmark subtracts a reading
// taken just before its timed loop.
std::atomic<long> g_allocs{0};

}  // namespace

// Counts each allocation before taking it from malloc; zero bytes become one so a non-null pointer
// returns, and a failed malloc throws std::bad_alloc.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms release with free to pair with the malloc above; the sized form ignores its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vesk::vornax::Post;

// A hello-shaped post: source, encryption and the single tag "hello", with no metadata, data,
// index or timestamp set here.
void FillHello(Post& p) {
  p.SetSource("vesk-control-worker-17");
  p.SetEncryption("aes-gcm");
  p.SetTags(std::vector<std::string>{"hello"});
}

// A typical post: index and timestamp set, metadata and data each an object URL, and five tags.
void FillTypical(Post& p) {
  p.Index_ = 123456;
  p.Timestamp_ = 1234.5677f;
  p.SetSource("vesk-control-worker-17");
  p.SetEncryption("aes-gcm");
  p.SetMetadata(std::string("http://localhost:8080/obj/0123456789abcdef0123456789abcdef"));
  p.SetData(std::string("http://localhost:8080/obj/fedcba9876543210fedcba9876543210"));
  p.SetTags(std::vector<std::string>{"sensor", "temperature", "room-12", "celsius", "hourly"});
}

// Reports allocations per iteration: with before at 100, 1100 now and 1000 iterations, allocs/op
// is 1. The counter is global, so allocations by the loopback server's threads also count.
void Allocs(benchmark::State& state, long before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                   static_cast<double>(state.iterations()));
}

// Times MarshalCompact on a post built by Fill; DoNotOptimize keeps each result live, and the
// label's byte count comes from one more call outside the timed loop.
template <void (*Fill)(Post&)>
void BM_WriteCompact(benchmark::State& state) {
  Post p;
  Fill(p);
  long before = g_allocs.load();
  for (auto _ : state) {
    std::string json = vesk::vornax::MarshalCompact(p);
    benchmark::DoNotOptimize(json);
  }
  Allocs(state, before);
  state.SetLabel(std::to_string(vesk::vornax::MarshalCompact(p).size()) + " bytes");
}

// Each iteration parses into a fresh Post, so its construction and destruction are timed along
// with UnmarshalPost; only the status is kept live.
template <void (*Fill)(Post&)>
void BM_ReadCompact(benchmark::State& state) {
  Post p;
  Fill(p);
  std::string json = vesk::vornax::MarshalCompact(p);
  long before = g_allocs.load();
  for (auto _ : state) {
    Post q;
    auto st = vesk::vornax::UnmarshalPost(json, q);
    benchmark::DoNotOptimize(st);
  }
  Allocs(state, before);
}

BENCHMARK(BM_WriteCompact<FillHello>)->Name("WriteCompact/hello");
BENCHMARK(BM_WriteCompact<FillTypical>)->Name("WriteCompact/typical");
BENCHMARK(BM_ReadCompact<FillHello>)->Name("ReadCompact/hello");
BENCHMARK(BM_ReadCompact<FillTypical>)->Name("ReadCompact/typical");

// A loopback server answering every request on a connection with "0".
class LenServer {
 public:
  // Port 0 lets the kernel choose a free loopback port, read back by getsockname; the accept
  // thread and every connection thread are detached and run until the process ends.
  LenServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([fd = fd_] {
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n0";
          std::string buf;
          char chunk[4096];
          while (true) {
            ssize_t n = ::read(c, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            // Each "\r\n\r\n" closes one request and earns one reply; bytes past it stay buffered,
            // so two requests arriving in one read get two replies.
            for (size_t e; (e = buf.find("\r\n\r\n")) != std::string::npos;) {
              buf.erase(0, e + 4);
              (void)!::write(c, kReply, sizeof kReply - 1);
            }
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/len"; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

// The untimed first Get opens the connection, so the loop times its reuse; the static server lives
// across runs. A failed or wrong reply stops the run.
void BM_ClientSequentialGet(benchmark::State& state) {
  static LenServer server;
  vesk::vornax::HttpClient client;
  std::string url = server.Url();
  if (!client.Get(url)) {
    state.SkipWithError("no connection to the loopback server");
    return;
  }
  long before = g_allocs.load();
  for (auto _ : state) {
    auto r = client.Get(url);
    if (!r || r->body != "0") {
      state.SkipWithError("request failed");
      return;
    }
  }
  Allocs(state, before);
}
BENCHMARK(BM_ClientSequentialGet)->Name("ClientGet/kept-alive")->UseRealTime();

// The floor for the figure above: the same exchange over a bare socket.
void BM_RawSocketGet(benchmark::State& state) {
  static LenServer server;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("no connection to the loopback server");
    return;
  }
  static const char kRequest[] = "GET /len HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The reply's size without its NUL; the inner loop reads until that many bytes arrived, since
  // one reply may come in pieces.
  const size_t reply_size = sizeof "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n0" - 1;
  char buf[256];
  for (auto _ : state) {
    (void)!::write(fd, kRequest, sizeof kRequest - 1);
    for (size_t got = 0; got < reply_size;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        state.SkipWithError("connection lost");
        return;
      }
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}
BENCHMARK(BM_RawSocketGet)->Name("RawSocketGet/kept-alive")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
