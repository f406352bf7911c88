// `start server`: the blackboard server on the configured address, serving
// until the process is stopped.
#include <csignal>

#include "base/log.h"
#include "cmd/actions.h"
#include "cmd/cli_config.h"
#include "config/config.h"
#include "server/http_api.h"
#include "server/sqlite_storage.h"

namespace vesk::cmd {
namespace {

// The storage the settings ask for (the flag's directory over the setting's);
// null for memory only. Ends the process when the directory is unusable.
std::shared_ptr<server::Storage> ConfiguredStorage() {
  const config::Config& cfg = config::Globals();
  server::SQLiteOptions options;
  options.dir = CLIGlobals().ServerDataDir.empty() ? cfg.ServerDataDir : CLIGlobals().ServerDataDir;
  if (options.dir.empty()) return nullptr;
  Result<bool> full = server::ParseSyncSetting(cfg.ServerSync);
  if (!full) log::Fatal(full.error().message());
  options.sync_full = *full;
  options.keep_history = cfg.ServerKeepHistory;
  Result<std::shared_ptr<server::Storage>> storage = server::OpenSQLiteStorage(options);
  if (!storage) log::Fatal(storage.error().message());
  log::Info("keeping posts and objects in: " + options.dir);
  return *storage;
}

}  // namespace

void ServerAction(const Args&) {
  const std::string addr = config::Globals().BlackboardHTTPAddress;
  log::Info("starting server on: " + addr);
  // A reader of the console table that goes away must not end the server:
  // writes to it then fail quietly instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  server::BlackboardOptions options;
  options.settings = config::GlobalsPtr;
  options.storage = ConfiguredStorage();
  auto api = server::NewHTTPBlackboard(addr, std::move(options));
  if (!api) log::Fatal(api.error().message());
  Status served = (*api)->ListenAndServe();
  log::Fatal(served ? "server stopped" : served.error().message());
}

}  // namespace vesk::cmd
