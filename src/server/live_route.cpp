#include "server/live_route.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace vesk::server {
namespace {

using Counter = std::shared_ptr<std::atomic<int64_t>>;

// Holds one count from its making to its end: a reply callback may be copied,
// called once, or dropped uncalled, and each way gives the count back once.
class Held {
 public:
  explicit Held(Counter counter) : counter_(std::move(counter)) { counter_->fetch_add(1); }
  ~Held() { Release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void Release() {
    if (!released_.exchange(true)) counter_->fetch_sub(1);
  }

 private:
  Counter counter_;
  std::atomic<bool> released_{false};
};

// A stream's writing end that holds a count for as long as its producer keeps
// it: the event stream lets go of it once its reader has gone.
class CountedWriter final : public http::BodyWriter {
 public:
  CountedWriter(std::shared_ptr<http::BodyWriter> inner, Counter counter)
      : inner_(std::move(inner)), held_(std::move(counter)) {}
  bool Write(std::string bytes) override { return inner_->Write(std::move(bytes)); }
  void OnDrained(std::function<void(bool open)> ready) override {
    inner_->OnDrained(std::move(ready));
  }
  void Finish() override { inner_->Finish(); }

 private:
  std::shared_ptr<http::BodyWriter> inner_;
  Held held_;
};

// Requests answered with a 2xx status by `route`.
int64_t Successes(const RequestStats& requests, std::string_view route) {
  auto all = requests.Snapshot();
  auto it = all.find(route);
  if (it == all.end()) return 0;
  int64_t n = 0;
  for (const auto& [status, count] : it->second.by_status) {
    if (status >= 200 && status < 300) n += count;
  }
  return n;
}

// When the server started, by both clocks: the steady one for the uptime, the
// wall clock to tell one start from another.
struct Start {
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
};

std::string LiveJson(const LiveSources& s, const Start& started) {
  const int64_t posts = s.ring->Len();
  const int64_t size = s.ring->Size();
  const ObjectStore::Counts objects = s.store->Count();
  const double uptime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started.steady).count();
  return fmt::format(
      "{{\"posts_written\":{},\"ring_length\":{},\"ring_size\":{},\"objects\":{},"
      "\"object_bytes\":{},\"uploads\":{},\"waiting_readers\":{},\"event_streams\":{},"
      "\"open_connections\":{},\"uptime_seconds\":{:.3f},\"started_unix_ms\":{}}}\n",
      posts, std::min(posts, size), size, objects.objects, objects.bytes,
      Successes(*s.requests, "POST /obj"), s.readers->batch_reads(), s.readers->streams(),
      s.connections->load(), uptime, started.unix_ms);
}

}  // namespace

http::Handler WaitingReaders::CountBatchReads(http::Handler batch_reads) {
  return [counter = batch_reads_, inner = std::move(batch_reads)](http::Request& request,
                                                                  http::Reply reply) {
    auto held = std::make_shared<Held>(counter);
    inner(request, [held, reply = std::move(reply)](http::Response response) {
      held->Release();
      reply(std::move(response));
    });
  };
}

http::Handler WaitingReaders::CountStreams(http::Handler streams) {
  return
      [counter = streams_, inner = std::move(streams)](http::Request& request, http::Reply reply) {
        inner(request, [counter, reply = std::move(reply)](http::Response response) {
          if (response.stream) {
            response.stream = [counter, body = std::move(response.stream)](
                                  std::shared_ptr<http::BodyWriter> out) {
              body(std::make_shared<CountedWriter>(std::move(out), counter));
            };
          }
          reply(std::move(response));
        });
      };
}

void RegisterLiveRoute(http::Router& router, LiveSources sources) {
  const Start started;
  router.Handle("GET /metrics/live", [sources, started](http::Request&, http::Reply reply) {
    http::Response ok;
    ok.SetHeader("Content-Type", "application/json");
    ok.SetHeader("Cache-Control", "no-store");
    ok.body = LiveJson(sources, started);
    reply(std::move(ok));
  });
}

}  // namespace vesk::server
