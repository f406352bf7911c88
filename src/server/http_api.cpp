#include "server/http_api.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "server/group_routes.h"
#include "server/guard.h"
#include "server/metrics_routes.h"
#include "server/object_routes.h"
#include "server/push_routes.h"
#include "server/state_route.h"
#include "server/terminal.h"
#include "server/web_routes.h"
#include "vornax/codec.h"

namespace vesk::server {
namespace {

http::Response StatusOnly(int status) {
  http::Response r;
  r.status = status;
  return r;
}

void ReadPost(ringBlackboard& ring, http::Request& req, http::Reply reply) {
  int64_t idx;
  if (!ParseDecimalInt64(req.PathValue("idx"), idx)) return reply(StatusOnly(400));
  auto answer = [](const Result<vornax::PostRef>& post) {
    if (!post) return http::Response::Error(400, post.error().message());
    http::Response ok;
    vornax::AppendCompact(**post, ok.body);
    ok.body.push_back('\n');
    return ok;
  };
  // The worker answers only what the published slots cannot (history kept on disk).
  if (std::optional<Result<vornax::PostRef>> post = ring.TryRead(idx)) return reply(answer(*post));
  ring.Send({OpRead, idx, nullptr, [answer, reply = std::move(reply)](OpResult r) {
               if (r.Status != StatusOK) return reply(http::Response::Error(400, r.Message));
               reply(answer(std::get<vornax::PostRef>(r.contents)));
             }});
}

void WritePost(ringBlackboard& ring, http::Request& req, http::Reply reply) {
  // A body cut short is not taken for a post, even when its first part
  // happens to hold a whole JSON value.
  if (!req.body_ok) return reply(http::Response::Error(400, "write failed: unexpected EOF"));
  auto post = std::make_shared<vornax::Post>();
  Status decoded = vornax::UnmarshalPost(req.body, *post);
  if (!decoded)
    return reply(http::Response::Error(400, "write failed: " + decoded.error().message()));
  if (ring.WriteNow(post)) return reply(StatusOnly(201));
  ring.Send({OpWrite, 0, std::move(post), [reply = std::move(reply)](OpResult r) {
               if (r.Status == StatusStorageError)
                 return reply(http::Response::Error(500, r.Message));
               reply(StatusOnly(r.Status == StatusOK ? 201 : 500));
             }});
}

void Len(ringBlackboard& ring, http::Reply reply) {
  http::Response ok;
  ok.body = std::to_string(ring.Len());
  reply(std::move(ok));
}

}  // namespace

bool ParseDecimalInt64(std::string_view s, int64_t& value) {
  return text::ParseSignedDecimal(s, value) == text::DecimalStatus::kOk;
}

http::Handler ReadHandler(std::shared_ptr<ringBlackboard> ring) {
  return [ring](http::Request& req, http::Reply reply) { ReadPost(*ring, req, std::move(reply)); };
}
http::Handler WriteHandler(std::shared_ptr<ringBlackboard> ring) {
  return [ring](http::Request& req, http::Reply reply) { WritePost(*ring, req, std::move(reply)); };
}
http::Handler LenHandler(std::shared_ptr<ringBlackboard> ring) {
  return [ring](http::Request&, http::Reply reply) { Len(*ring, std::move(reply)); };
}
Result<std::shared_ptr<HttpAPI>> NewHTTPBlackboard(std::string addr, BlackboardOptions options) {
  config::ConfigSource settings =
      options.settings ? std::move(options.settings) : config::FixedConfig();
  std::shared_ptr<ConsoleTable> console = std::move(options.console);
  if (!console) {
    console = std::make_shared<ConsoleTable>(
        STDOUT_FILENO, [settings] { return settings()->OutputWidth; },
        static_cast<size_t>(std::max<int64_t>(1, settings()->ServerConsoleBacklog)));
  }
  const int64_t ring_size = options.ring_size.value_or(settings()->ServerSize);
  std::optional<RestoredState> restored;
  if (options.storage) {
    if (ring_size < 0) return Errorf("invalid ring size {}: it must not be negative", ring_size);
    Result<RestoredState> r = options.storage->Restore(ring_size);
    if (!r) return Wrap("restoring the blackboard", r.error());
    restored = std::move(*r);
  }
  auto ring = NewRingBlackboard(ring_size, console, options.storage,
                                restored ? &*restored : nullptr, options.shared_log);
  if (!ring) return ring.error();
  auto api = std::make_shared<HttpAPI>();
  api->ring = *ring;
  api->router = std::make_shared<http::Router>();
  api->addr = std::move(addr);
  api->settings = settings;
  api->object_store = std::make_shared<ObjectStore>(settings);
  if (options.storage) api->object_store->UseStorage(options.storage, std::move(restored->objects));
  api->metrics = std::make_shared<Metrics>();
  api->requests = std::make_shared<RequestStats>();
  api->connections = std::make_shared<std::atomic<int64_t>>(0);
  // The recorder holds the ring only weakly: it goes with the assembly.
  api->recorder = StartRecorder(
      api->metrics,
      [ring = std::weak_ptr<ringBlackboard>(api->ring)]() -> Result<int64_t> {
        auto r = ring.lock();
        return r ? r->Len() : 0;
      },
      api->object_store, settings);

  // The route table, in its order.
  http::Router& r = *api->router;
  r.Handle("GET /static/{file...}", StaticFilesHandler());
  r.Handle("GET /read/{idx}", ReadHandler(api->ring));
  r.Handle("POST /write", WriteHandler(api->ring));
  r.Handle("GET /len", LenHandler(api->ring));
  RegisterObjectRoutes(r, api->object_store, options.shared_log);  // GET /obj/{oid}, POST /obj
  r.Handle("GET /doc/vesk", PageHandler("vesk"));
  r.Handle("GET /doc/vornax", PageHandler("vornax"));
  r.Handle("GET /state", StateHandler(api->ring));
  RegisterMetricsRoutes(r, api->metrics,
                        {api->ring, api->object_store, api->requests, api->connections,
                         std::chrono::steady_clock::now()});  // GET /metrics
  r.Handle("GET /server", PageHandler("server"));
  r.Handle("GET /posts", PostsHandler(api->ring));
  r.Handle("GET /events", EventsHandler(api->ring));
  r.Handle("GET /", RedirectToDashboardHandler());
  RegisterHealthRoute(r, api->ring, options.storage);  // GET /healthz
  auto groups = NewWorkGroups(api->ring, options.storage);
  if (!groups) return groups.error();
  RegisterGroupRoutes(r, *groups);  // /groups...
  r.Observe([requests = api->requests](const http::RequestReport& report) {
    requests->Record(report.pattern, report.status, report.duration);
  });
  return api;
}

Status HttpAPI::ListenAndServe() {
  // Readers and in-memory writers are served on the I/O threads themselves;
  // the ring worker needs a core only with a storage or a shared log. Still,
  // one I/O thread fewer than the cores serves best (measured with
  // bench/http_load.sh on two cores: one I/O thread about 1.0x nginx on GET
  // /len and POST /write 1.2x of two threads), the clients on the same
  // machine taking the rest.
  http::ListenOptions options = GuardedOptions(addr, *settings());
  options.threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
  options.connections = connections;
  std::string_view host = std::string_view(addr).substr(0, addr.rfind(':'));
  if (host.empty() || host == "0.0.0.0" || host == "[::]") {
    log::Warnf(
        "the blackboard listens on every interface ({}): other hosts can read and write it "
        "without authentication",
        addr);
  }
  auto server = http::HttpServer::Listen(addr, router, options);
  if (!server) return server.error();
  return (*server)->Serve();
}

Result<std::unique_ptr<http::HttpServer>> HttpAPI::Start(std::string_view listen_addr,
                                                         http::ListenOptions options) const {
  http::ListenOptions guarded = GuardedOptions(listen_addr, *settings());
  guarded.threads = options.threads;
  guarded.connections = options.connections ? options.connections : connections;
  auto server = http::HttpServer::Listen(listen_addr, router, std::move(guarded));
  if (!server) return server.error();
  (*server)->Start();
  return server;
}

}  // namespace vesk::server
