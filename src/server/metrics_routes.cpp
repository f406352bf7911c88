#include "server/metrics_routes.h"

#include <string_view>
#include <utility>

#include "base/log.h"
#include "server/build_info.h"

namespace vesk::server {
namespace {

// A JSON body, status 200 implied, content type left to sniffing. A reply
// that cannot be written (the client went away) is logged at error level.
http::Response Json(std::string body) {
  http::Response response;
  response.body = std::move(body);
  response.on_write_error = [](const std::string& reason) { log::Error(reason); };
  return response;
}

struct SeriesRoute {
  std::string_view name;
  std::string (*json)(const Metrics&);
};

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

}  // namespace

void RegisterMetricsRoutes(http::Router& router, std::shared_ptr<Metrics> metrics) {
  router.Handle("GET /metrics", [metrics](http::Request& request, http::Reply reply) {
    reply(Answer(*metrics, request.QueryValue("name")));
  });
}

}  // namespace vesk::server
