// `start server`: the blackboard server on the configured address, serving
// until the process is stopped.
#include <csignal>

#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/cli_config.h"
#include "config/config.h"
#include "project/project.h"
#include "server/http_api.h"
#include "server/sqlite_storage.h"
#ifdef VESK_JETSTREAM
#include "cluster/jetstream_log.h"
#endif

namespace vesk::cmd {
namespace {

// The SQLite storage in `dir`. Ends the process when the directory is
// unusable.
std::shared_ptr<server::Storage> OpenStorage(const config::Config& cfg, const std::string& dir) {
  server::SQLiteOptions options;
  options.dir = dir;
  Result<bool> full = server::ParseSyncSetting(cfg.ServerSync);
  if (!full) log::Fatal(full.error().message());
  options.sync_full = *full;
  options.keep_history = cfg.ServerKeepHistory;
  if (cfg.ServerRetainPosts < 0) {
    log::Fatal(fmt::format("server.retain-posts: {} is negative (0 keeps every post)",
                           cfg.ServerRetainPosts));
  }
  options.retain_posts = cfg.ServerRetainPosts;
  Result<std::shared_ptr<server::Storage>> storage = server::OpenSQLiteStorage(options);
  if (!storage) log::Fatal(storage.error().message());
  log::Info("keeping posts and objects in: " + options.dir);
  return *storage;
}

// The shared log of the jetstream backend. Ends the process with a fatal line
// when it is unreachable.
std::shared_ptr<server::SharedLog> OpenSharedLog(const config::Config& c) {
#ifdef VESK_JETSTREAM
  cluster::JetStreamOptions o;
  o.urls = c.ServerNatsURL;
  o.creds_file = c.ServerNatsCreds;
  o.ca_file = c.ServerNatsCAFile;
  o.cert_file = c.ServerNatsCert;
  o.key_file = c.ServerNatsKey;
  o.stream = c.ServerStream;
  o.replicas = c.ServerReplicas;
  o.max_posts = c.ServerSize;
  o.object_bytes = c.ObjectStoreTargetGiB << 30;
  log::Info(fmt::format("jetstream: stream {} on {}", o.stream, cluster::RedactURLs(o.urls)));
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
  // From here on, no request waits for standard error: a stalled reader of
  // the log costs dropped lines, never a stalled server.
  log::UseOutputSink();
  server::BlackboardOptions options;
  options.settings = config::GlobalsPtr;
  const config::Config& cfg = config::Globals();
  // The flag's data directory over the setting's; a relative one (the flag's,
  // or the setting's outside a project) from the working directory.
  std::string dir =
      CLIGlobals().ServerDataDir.empty() ? cfg.ServerDataDir : CLIGlobals().ServerDataDir;
  if (!dir.empty() && dir[0] != '/') {
    Result<std::string> wd = project::WorkingDir();
    if (!wd) log::Fatal("data directory " + dir + ": " + wd.error().message());
    dir = project::CleanPath(*wd + "/" + dir);
  }
  Result<std::string> backend = config::BackendOf(cfg, dir);
  if (!backend) log::Fatal(backend.error().message());
  if (*backend == "sqlite") options.storage = OpenStorage(cfg, dir);
  if (*backend == "jetstream") options.shared_log = OpenSharedLog(cfg);
  auto api = server::NewHTTPBlackboard(addr, std::move(options));
  if (!api) log::Fatal(api.error().message());
  Status served = (*api)->ListenAndServe();
  log::Fatal(served ? "server stopped" : served.error().message());
}

}  // namespace vesk::cmd
