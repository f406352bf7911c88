#include "server/http_api.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <variant>

#include "base/log.h"
#include "base/text.h"
#include "mcp/http_route.h"
#include "server/board_id.h"
#include "server/group_routes.h"
#include "server/guard.h"
#include "server/live_route.h"
#include "server/metrics_routes.h"
#include "server/object_routes.h"
#include "server/push_routes.h"
#include "server/shared_log.h"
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

// The full index of a post the ring has just stored: the post holds its low
// 32 bits, and the ring's length `len` has passed it by far less than 2^32.
int64_t StoredIndex(const vornax::Post& post, int64_t len) {
  int64_t idx = ((len - 1) & ~int64_t{0xffffffff}) | static_cast<int64_t>(post.Index_);
  if (idx >= len) idx -= int64_t{1} << 32;
  return idx;
}

// 201 with the new post's place, empty body.
http::Response Created(int64_t idx) {
  http::Response r = StatusOnly(201);
  r.SetHeader("Location", "/read/" + std::to_string(idx));
  return r;
}

void WritePost(ringBlackboard& ring, http::Request& req, http::Reply reply) {
  // A body cut short is not taken for a post, even when its first part
  // happens to hold a whole JSON value.
  if (!req.body_ok) return reply(http::Response::Error(400, "write failed: unexpected EOF"));
  auto post = std::make_shared<vornax::Post>();
  Status decoded = vornax::UnmarshalPost(req.body, *post);
  if (!decoded)
    return reply(http::Response::Error(400, "write failed: " + decoded.error().message()));
  if (ring.WriteNow(post)) return reply(Created(StoredIndex(*post, ring.Len())));
  ring.Send({OpWrite, 0, post, [&ring, post, reply = std::move(reply)](OpResult r) {
               if (r.Status == StatusStorageError)
                 return reply(http::Response::Error(500, r.Message));
               if (r.Status != StatusOK) return reply(StatusOnly(500));
               // A shared log tells the index; otherwise the ring stamped our post.
               if (const int64_t* idx = std::get_if<int64_t>(&r.contents)) {
                 return reply(Created(*idx));
               }
               reply(Created(StoredIndex(*post, ring.Len())));
             }});
}

// Requests the transport or the guard answered before routing.
http::RefusalObserver CountRefusals(std::shared_ptr<RequestStats> requests) {
  return [requests = std::move(requests)](int status) {
    requests->Record("refused", status, std::chrono::nanoseconds(0));
  };
}

void Len(ringBlackboard& ring, http::Reply reply) {
  http::Response ok;
  ok.body = std::to_string(ring.Len());
  reply(std::move(ok));
}

// What a durable blackboard found at start, at info level.
void LogRestored(const RestoredState& restored, const std::string& board) {
  const int64_t posts = static_cast<int64_t>(restored.posts.size());
  int64_t bytes = 0;
  for (const StoredObject& o : restored.objects) bytes += static_cast<int64_t>(o.data->size());
  std::string range = posts == 0 ? ""
                                 : fmt::format(" ({} to {})", restored.first_index,
                                               restored.first_index + posts - 1);
  log::Info(fmt::format("restored {} posts{}, next index {}; {} objects ({} bytes); board {}",
                        posts, range, restored.next_index, restored.objects.size(), bytes, board));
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
  auto tokens = http::AccessTokens::Load(settings()->ServerTokens, settings()->ServerToken);
  if (!tokens) return tokens.error();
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
  if (restored && !restored->board_id.empty()) {
    api->board = restored->board_id;
  } else if (options.shared_log) {
    api->board = BoardIdOfEpoch(options.shared_log->EpochNs());
  } else {
    api->board = NewBoardId();
  }
  if (restored) LogRestored(*restored, api->board);
  api->ring = *ring;
  api->router = std::make_shared<http::Router>();
  api->addr = std::move(addr);
  api->settings = settings;
  api->object_store = std::make_shared<ObjectStore>(settings);
  if (options.storage) api->object_store->UseStorage(options.storage, std::move(restored->objects));
  api->metrics = std::make_shared<Metrics>();
  api->requests = std::make_shared<RequestStats>();
  api->connections = std::make_shared<std::atomic<int64_t>>(0);
  api->tokens = std::move(*tokens);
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
  r.AddHeader("Vesk-Board", api->board);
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
  auto readers = std::make_shared<WaitingReaders>();  // counted for GET /metrics/live
  r.Handle("GET /posts", readers->CountBatchReads(PostsHandler(api->ring, api->board)));
  r.Handle("GET /events", readers->CountStreams(EventsHandler(api->ring)));
  r.Handle("GET /", RedirectToDashboardHandler());
  RegisterHealthRoute(r, api->ring, api->board, options.storage);  // GET /healthz
  if (api->tokens->Enabled()) {
    r.Handle("GET /login", http::LoginPageHandler());
    r.Handle("POST /login", http::LoginHandler(api->tokens, !settings()->ServerTlsCert.empty()));
  }
  RegisterLiveRoute(r, {api->ring, api->object_store, api->requests, api->connections,
                        readers});                           // GET /metrics/live
  mcp::RegisterRoutes(r, api->router, api->addr, settings);  // POST, GET, DELETE /mcp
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
  http::ListenOptions options = GuardedOptions(addr, *settings(), tokens);
  options.threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
  options.connections = connections;
  options.refused = CountRefusals(requests);
  // SIGHUP reads the files again; with none to read it ends the server as
  // it always has.
  const bool token_file = !settings()->ServerTokens.empty();
  if (token_file || !options.tls_cert.empty()) {
    options.on_hangup = [tokens = tokens, token_file] {
      if (!token_file) return;
      if (Status s = tokens->Reload(); !s) {
        log::Errorf("{}; the tokens in use stay", s.error().message());
      } else {
        log::Info("access tokens read again");
      }
    };
  }
  if (!BindsLoopback(addr) && !tokens->Enabled()) {
    log::Warnf(
        "the blackboard listens beyond loopback ({}) without an access token: other hosts can "
        "read and write it; set server.token or server.tokens",
        addr);
  }
  auto server = http::HttpServer::Listen(addr, router, options);
  if (!server) return server.error();
  return (*server)->Serve();
}

Result<std::unique_ptr<http::HttpServer>> HttpAPI::Start(std::string_view listen_addr,
                                                         http::ListenOptions options) const {
  http::ListenOptions guarded = GuardedOptions(listen_addr, *settings(), tokens);
  guarded.threads = options.threads;
  guarded.connections = options.connections ? options.connections : connections;
  guarded.refused = CountRefusals(requests);
  auto server = http::HttpServer::Listen(listen_addr, router, std::move(guarded));
  if (!server) return server.error();
  (*server)->Start();
  return server;
}

}  // namespace vesk::server
