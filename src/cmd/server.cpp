// `start server`: the blackboard server on the configured address, serving
// until the process is stopped.
#include <csignal>

#include "base/log.h"
#include "cmd/actions.h"
#include "config/config.h"
#include "server/http_api.h"
#ifdef VESK_JETSTREAM
#include "cluster/jetstream_log.h"
#endif

namespace vesk::cmd {
namespace {

// The shared log the settings ask for, or null for the memory backend. Ends
// the process with a fatal line when the backend is unknown or unreachable.
std::shared_ptr<server::SharedLog> SharedLogFromSettings(const config::Config& c) {
  if (c.ServerBackend.empty() || c.ServerBackend == "memory") return nullptr;
  if (c.ServerBackend != "jetstream") {
    log::Fatal(
        fmt::format("unknown server.backend \"{}\": use memory or jetstream", c.ServerBackend));
  }
#ifdef VESK_JETSTREAM
  cluster::JetStreamOptions o;
  o.urls = c.ServerNatsURL;
  o.stream = c.ServerStream;
  o.replicas = c.ServerReplicas;
  o.max_posts = c.ServerSize;
  o.object_bytes = c.ObjectStoreTargetGiB << 30;
  log::Info(fmt::format("jetstream: stream {} on {}", o.stream, o.urls));
  auto opened = cluster::JetStreamLog::Open(o);
  if (!opened) log::Fatal(opened.error().message());
  if ((*opened)->MaxPosts() != c.ServerSize) {
    log::Warn(fmt::format("stream {} keeps {} posts, not server.size {}: it was created so",
                          o.stream, (*opened)->MaxPosts(), c.ServerSize));
  }
  return std::shared_ptr<server::SharedLog>(std::move(*opened));
#else
  log::Fatal("server.backend jetstream: this vesk was built without it (libnats-dev missing)");
  return nullptr;
#endif
}

}  // namespace

void ServerAction(const Args&) {
  // Clients may be given several addresses (fail-over); a server listens on the first.
  std::string addr = config::Globals().BlackboardHTTPAddress;
  addr = addr.substr(0, addr.find(','));
  log::Info("starting server on: " + addr);
  // A reader of the console table that goes away must not end the server:
  // writes to it then fail quietly instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  server::BlackboardOptions options;
  options.settings = config::GlobalsPtr;
  options.shared_log = SharedLogFromSettings(config::Globals());
  auto api = server::NewHTTPBlackboard(addr, std::move(options));
  if (!api) log::Fatal(api.error().message());
  Status served = (*api)->ListenAndServe();
  log::Fatal(served ? "server stopped" : served.error().message());
}

}  // namespace vesk::cmd
