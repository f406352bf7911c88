/*
 * Answers the /metrics and /healthz routes. Answer looks the requested name up in the kSeries
 * table first, then handles "latest" and "build", and answers 400 for anything else. A request
 * with no name, when a ring is configured, can instead become a scrape: the Accept header picks
 * the exposition format, and Scrape sends the ring a length operation, assembling every figure
 * inside that operation's callback. The health route checks for a storage failure first, then
 * makes the same ring round trip and builds its reply in the callback.
 */
#include "server/metrics_routes.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "server/build_info.h"
#include "server/exposition.h"
#include "vornax/codec.h"

namespace vesk::server {
namespace {

// A JSON body, status 200 implied, content type left to sniffing. A reply
// that cannot be written (the client went away) is logged at error level.
http::Response Json(std::string body) {
  http::Response response;
  response.body = std::move(body);
  response.on_write_error = [](const std::string& reason) {
    // A client that goes away mid-reply can do so at will: bounded.
    static log::LineLimiter limiter(5, std::chrono::seconds(10));
    // Allow fills left_out, and Suffix appends it to the line that does get logged.
    if (uint64_t left_out = 0; limiter.Allow(left_out)) {
      log::Error(reason + log::LineLimiter::Suffix(left_out));
    }
  };
  return response;
}

struct SeriesRoute {
  std::string_view name;
  std::string (*json)(const Metrics&);
};

// Names are matched exactly and case-sensitively. An empty name matches no entry and falls through
// to 400.
const SeriesRoute kSeries[] = {
    {"num-posts", [](const Metrics& m) { return IntSeriesJson(m.NumPostsSeries()); }},
    {"num-objects", [](const Metrics& m) { return IntSeriesJson(m.NumObjectsSeries()); }},
    {"total-object-storage",
     [](const Metrics& m) { return IntSeriesJson(m.TotalObjectStorageSeries()); }},
    {"avg-object-size",
     [](const Metrics& m) { return DoubleSeriesJson(m.AverageObjectSizeSeries()); }},
    {"timestamps", [](const Metrics& m) { return IntSeriesJson(m.TimestampsUnix()); }},
};

http::Response Answer(const Metrics& metrics, std::string_view name) {
  for (const SeriesRoute& s : kSeries) {
    if (s.name == name) return Json(s.json(metrics));
  }
  if (name == "latest") {
    std::optional<MetricsSample> latest = metrics.Latest();
    // Before the recorder's first sample there is nothing to report, hence 503 rather than an
    // empty object.
    if (!latest) return http::Response::Error(503, "no metrics recorded yet");
    return Json(SampleJson(*latest));
  }
  if (name == "build") {
    Result<std::string> info = BuildInfoJson();
    if (!info) return http::Response::Error(500, "unable to report build info");
    return Json(std::move(*info));
  }
  return http::Response::Error(400, "invalid metric name");
}

// Gathers the figures once the ring has told its post count, on the worker.
void Scrape(const ScrapeSources& sources, ExpositionFormat format, http::Reply reply) {
  // sources is captured by value, so its shared pointers keep the ring, store and request stats
  // alive until the callback runs.
  sources.ring->Send({OpLen, 0, nullptr, [sources, format, reply = std::move(reply)](OpResult r) {
                        if (r.Status != StatusOK)
                          return reply(http::Response::Error(503, r.Message));
                        ServerFigures f;
                        f.posts_written = std::get<int64_t>(r.contents);
                        f.ring_size = sources.ring->Size();
                        // A ring holds at most ring_size posts. For example, 12 posts on a ring of
                        // 8 gives length 8, while 3 posts gives 3.
                        f.ring_length = std::min(f.posts_written, f.ring_size);
                        f.objects = sources.store->Count();
                        f.requests = sources.requests->Snapshot();
                        f.open_connections = sources.connections->load();
                        f.uptime_seconds = std::chrono::duration<double>(
                                               std::chrono::steady_clock::now() - sources.started)
                                               .count();
                        f.build = BuildLabels();
                        http::Response ok;
                        ok.SetHeader("Content-Type", std::string(ExpositionContentType(format)));
                        ok.body = Exposition(f, format);
                        reply(std::move(ok));
                      }});
}

}  // namespace

void RegisterMetricsRoutes(http::Router& router, std::shared_ptr<Metrics> metrics,
                           ScrapeSources sources) {
  router.Handle("GET /metrics", [metrics, sources](http::Request& request, http::Reply reply) {
    std::string name = request.QueryValue("name");
    if (name.empty() && sources.ring) {
      ExpositionFormat format = AcceptedExposition(request.GetHeader("Accept"));
      // kNone falls through to Answer with the empty name, which answers 400.
      if (format != ExpositionFormat::kNone) return Scrape(sources, format, std::move(reply));
    }
    reply(Answer(*metrics, name));
  });
}

void RegisterHealthRoute(http::Router& router, std::shared_ptr<ringBlackboard> ring,
                         std::string board, std::shared_ptr<Storage> storage) {
  // The body is built once at registration, with the board id escaped as a JSON string, and copied
  // into each reply.
  std::string json = "{\"status\":\"ok\",\"board\":";
  vornax::AppendJsonString(board, json);
  json += "}\n";
  router.Handle("GET /healthz", [ring, json, storage](http::Request& req, http::Reply reply) {
    // A storage that cannot commit makes every write fail: not healthy.
    if (storage) {
      // A failing storage is answered at once on the calling thread, with no ring round trip.
      if (std::string failure = storage->Failure(); !failure.empty()) {
        return reply(http::Response::Error(503, failure));
      }
    }
    // This is a substring search, so any Accept header containing "application/json", with or
    // without parameters, selects the JSON body.
    const bool as_json = req.GetHeader("Accept").find("application/json") != std::string_view::npos;
    ring->Send({OpLen, 0, nullptr, [as_json, json, reply = std::move(reply)](OpResult r) {
                  if (r.Status != StatusOK) return reply(http::Response::Error(503, r.Message));
                  http::Response ok;
                  if (as_json) {
                    ok.SetHeader("Content-Type", "application/json");
                    ok.body = json;
                  } else {
                    ok.SetHeader("Content-Type", "text/plain; charset=utf-8");
                    ok.body = "ok";
                  }
                  reply(std::move(ok));
                }});
  });
}

}  // namespace vesk::server
